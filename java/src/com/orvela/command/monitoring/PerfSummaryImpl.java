package com.orvela.command.monitoring;

/**
 * Platform figures for the performance summary, read by the native probe from
 * the operating system.
 */
public class PerfSummaryImpl {
    /** Bytes paged in per second, measured over the given interval (blocks for it). */
    public native long getPagingRate(int intervalMillis);

    /** Total size of the disks and their partitions, in 1 KiB blocks. */
    public native long getDiskSpace();

    /** Virtual size of this process, in bytes. */
    public native long getVM();

    /** Disk-activity figure (0 on kernels that do not report it). */
    public native long getDiskIO();

    /** Megabytes received plus sent over all network interfaces. */
    public native long getNetworkIO();

    /** Physical memory, in MiB. */
    public native long getTotalPhysicalMemory();
}
