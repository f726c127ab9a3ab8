// The trace-list scan of the installed applications' directory tree: every class
// file and jar archive found adds its package pattern to gInstalledClasses. The scan
// visits every directory once (device and inode), so symbolic-link loops end.
#ifndef ORV_INSTRUMENT_DIR_SCAN_H
#define ORV_INSTRUMENT_DIR_SCAN_H

namespace orv {

// Recursive scan: *.jar files are read as archives, *.class files below a
// "/classes/" directory give their package, other directories are scanned.
void scanDir(const char* directory);
// Adds the package pattern of every *.class entry of the archive. False when the
// file is not a readable ZIP archive (ZIP64 archives are logged and skipped).
bool readJarFile(const char* path);

}  // namespace orv

#endif  // ORV_INSTRUMENT_DIR_SCAN_H
