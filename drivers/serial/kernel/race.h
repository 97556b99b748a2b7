// Races made on purpose. The race detector judges every access to shared state by the locks held;
// where the driver reads or writes without the lock the other users take, and that is right (a
// status read whose answer is checked again under the lock, say), the access is made inside an
// intended_race scope that says why, beside the access, and the detector passes over it.
#pragma once

extern "C" {
void racy_access_begin(const char* why);
void racy_access_end(void);
}

class intended_race {
public:
    [[nodiscard]] explicit intended_race(const char* why) { racy_access_begin(why); }
    ~intended_race() { racy_access_end(); }
    intended_race(const intended_race&) = delete;
    intended_race& operator=(const intended_race&) = delete;
};
