// What the message boxes need to know of the tool's own dialogs, whatever
// thread owns them. Only port_linux/ and its tests include this header.
#pragma once

#include "platform/ce.h"

namespace port_linux {

// The X window of one of the tool's own dialogs, its rectangle on the screen
// and whether it is shown. False when hWnd is not such a dialog.
bool DialogPlacement(HWND hWnd, unsigned long* pulXWindow, RECT* pRect, bool* pfVisible);

// Whether InitCommonControlsEx registered the progress bar class.
bool ProgressClassRegistered();

}  // namespace port_linux
