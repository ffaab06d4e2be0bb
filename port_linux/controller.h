// The controlling program's window (-pm:N): descriptor N, which the
// controller left open in the tool's process. Only port_linux/ and its
// tests include this header.
#pragma once

#include "platform/ce.h"

namespace port_linux {

// How long the tool waits for a controller to take a request and to answer
// it before the controller counts as gone.
constexpr int CONTROLLER_TIMEOUT_MS = 10000;

// Records, once and before any device or file is opened, which descriptors
// above the standard three are open pipes or sockets: only those can be a
// controller's window. Called by the host's process entry; later calls do
// nothing. The descriptors found stay open for the life of the process, so no
// file the program opens can ever get their numbers.
void ResolveControllers();
// True while hWnd is a controller's descriptor found by ResolveControllers
// that has not gone away (closed, broken, or silent past the time-out).
bool IsControllerWindow(HWND hWnd);
// Writes the message as a request to the controller and returns its answer.
// A window that is not a controller, a controller that is gone, and a
// write-only descriptor (no answer can come) give 0. A controller that does
// not take the request or answer within CONTROLLER_TIMEOUT_MS is gone from
// then on, with one line on the debug output.
LRESULT SendToController(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam);

}  // namespace port_linux
