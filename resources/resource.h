/* Identifiers of the program's Windows resources, shared by purgant.rc and the window code. */
#pragma once

#define IDD_MAIN_SCAN 102
#define IDD_NO_ADMIN_RIGHTS 150
#define IDI_PURGANT 155
#define IDB_PICTURE 157
#define IDR_SCRIPT 161

#ifndef IDC_STATIC
#define IDC_STATIC (-1)
#endif

/* Main dialog */
#define IDC_START 1000
#define IDC_STOP 1001
#define IDC_CONSOLE 1003
#define IDC_STATUS_LINE 1004
#define IDC_EXIT 1005
#define IDC_STATUS_FRAME 1006

/* Administrator-rights dialog */
#define IDC_NO_ADMIN_TEXT 1008
