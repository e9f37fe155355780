// Readiness and status reports to the service manager. Without NOTIFY_SOCKET in the
// environment every call does nothing.
#pragma once

namespace hw {

// READY=1, and from then on a STATUS= text with the status line's figures every second.
void NotifyReady();
// STOPPING=1: the shutdown has begun.
void NotifyStopping();

}  // namespace hw
