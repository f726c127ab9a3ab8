package com.orvela.probe.event;

/** One event-agent worker: its thread runs the native agent loop until stopped. */
public class EventAgent implements Runnable {
    private final int id;

    public EventAgent(int id) {
        this.id = id;
    }

    @Override
    public void run() {
        startThread(id);
    }

    public void stop() {
        stopThread(id);
    }

    public native void startThread(int id);

    public native void stopThread(int id);

    public native int getEvtAgentCount();
}
