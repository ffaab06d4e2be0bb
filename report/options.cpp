/*
 * Defines the shared settings once, with the values they start from.
 */
#include "report/options.h"

DWORD dwOptions = 0;
WCHAR szImageFile[IMAGE_PATH_CHARS] = TEXT("FLASH.IMG");
HINSTANCE hInstance = nullptr;
