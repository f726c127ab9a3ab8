package com.orvela.command;

/** Where the JVM wrote a thread dump the probe provoked. */
public class ThreadDumpInfo {
    private String fileName;
    private long offSet;

    public void setFileName(String fileName) {
        this.fileName = fileName;
    }

    public void setOffSet(long offSet) {
        this.offSet = offSet;
    }

    public String getFileName() {
        return fileName;
    }

    public long getOffSet() {
        return offSet;
    }
}
