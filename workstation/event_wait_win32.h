// A main thread's wait on Windows for what the program's other threads and
// the console tell it (event_wait_win32.cpp), for a program that goes on
// past the first Ctrl+C (plxce-image's station): an event object any
// thread sets, and the console's events through a handler of the wait's
// own. The console asks the handler registered last first, and the next
// one only when it declines: this handler is registered after the
// workstation's stop handler (stop.h), keeps the first Ctrl+C to itself
// (nothing is stopped by it), and passes on every later event, and a first
// event of another kind (Ctrl+Break, the console's closing, a log-off, a
// shut-down), to the stop handler. Each wakes the wait. One per process.
#pragma once

#include <cstdint>
#include <string>

namespace ws {

class EventWait {
  public:
    EventWait() = default;
    ~EventWait();
    EventWait(const EventWait&) = delete;
    EventWait& operator=(const EventWait&) = delete;

    // Makes the event and installs both handlers. False with the reason.
    bool Start(std::string* pstrError);
    // Sleeps until woken, or for at most dwMilliseconds.
    void Wait(uint32_t dwMilliseconds);
    // Ends a wait (any thread; a wake with no wait ends the next one).
    void Wake();
    // The first console event, counted as StopSignal() counts them (the
    // event plus one); 0 before any.
    int FirstEvent() const;
    // True for the Ctrl+C that the wait kept to itself.
    static bool IsInterrupt(int nEvent);
};

}  // namespace ws
