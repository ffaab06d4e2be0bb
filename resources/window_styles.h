/* Window, dialog and static-control style bits used by plxce.rc, with the
   values of the unit's OS (the same values platform/ce.h declares for C++).
   LTEXT adds WS_CHILD | WS_VISIBLE | WS_GROUP | SS_LEFT, CTEXT only
   WS_CHILD | WS_VISIBLE | SS_CENTER (WS_GROUP is named in the script),
   CONTROL adds WS_CHILD | WS_VISIBLE; DS_SETFONT comes with FONT. */
#ifndef PLXCE_WINDOW_STYLES_H
#define PLXCE_WINDOW_STYLES_H

#define WS_POPUP 0x80000000L
#define WS_VISIBLE 0x10000000L
#define WS_CAPTION 0x00C00000L
#define WS_BORDER 0x00800000L
#define WS_GROUP 0x00020000L
#define DS_MODALFRAME 0x0080L
#define DS_CENTER 0x0800L
#define WS_EX_CLIENTEDGE 0x00000200L
#define WS_EX_STATICEDGE 0x00020000L
#define SS_CENTERIMAGE 0x0200L

#endif
