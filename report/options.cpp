#include "report/options.h"

DWORD dwOptions = 0;
WCHAR szImageFile[IMAGE_PATH_CHARS] = u"FLASH.IMG";
HINSTANCE hInstance = nullptr;
