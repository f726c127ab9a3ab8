// ORV_HOT_PATH marks the functions that every recorded request runs through. The
// compiler places them together (in .text.hot), so the path spans a few code
// pages instead of one or two per source file. That matters where each system
// call flushes the TLB (page-table isolation without PCID, as on the VMs this
// probe was measured on): the thread-CPU clock read is a system call, and every
// page touched after it costs a page walk.
#ifndef ORV_BASE_HOT_PATH_H
#define ORV_BASE_HOT_PATH_H

#define ORV_HOT_PATH __attribute__((hot))

#endif  // ORV_BASE_HOT_PATH_H
