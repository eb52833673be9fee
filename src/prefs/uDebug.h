// Debug switches: message boxes for preference-write failures, and showing
// the errors that reach the application's error handler.
#pragma once

struct TDebugOptions {
    bool Enabled = false;
    bool ShowExceptions = false;
};

extern TDebugOptions DebugOptions;
