/* Resource and control identifiers of the program's own module, shared by
   the resource script (plxce.rc) and the C++ code. Plain #defines: the
   resource compiler reads this file through the C preprocessor. */
#ifndef PLXCE_RESOURCE_IDS_H
#define PLXCE_RESOURCE_IDS_H

#define IDI_APPLICATION_ICON 101 /* icon group: 32x32 and 16x16 at 8 bits, 32x32 at 24, 16x16 at 32 */
#define IDR_MBR_TEMPLATE 105     /* the MBR template, type "Binary" */
#define IDD_PROGRESS 106         /* the progress dialog, RT_DIALOG */

#define IDC_PROGRESS 1000 /* progress bar, 0..100 */
#define IDC_STATUS 1004   /* status line */
#define IDC_MESSAGE 1005  /* explanatory text */

#endif
