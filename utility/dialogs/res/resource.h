// Resource ids of the registration utility: shared by the resource script and the dialog code.
#pragma once

#define IDC_STATIC (-1)

#define IDD_ABOUTBOX 100
#define IDS_ABOUTBOX 101
#define IDD_CONFIG_DIALOG 102
#define IDR_MAINFRAME 128
#define IDD_LOG_CONFIG 137
#define IDD_PS_CONFIG 138
#define IDB_STRIP 139

// About box
#define IDC_ABOUT_TEXT 1018

// Main dialog
#define IDC_OK 1000
#define IDC_VENDOR 1001
#define IDC_NAME 1002
#define IDC_PROTOCOLS 1003
#define IDC_CONFIG_APP 1004
#define IDC_FUNCTION_LIBRARY 1005
#define IDC_TIMESTAMP 1006
#define IDC_PORT 1007
#define IDC_CANCEL 1008
#define IDC_IP_ADDRESS 1009
#define IDC_API_VERSION 1010
#define IDC_PRODUCT_VERSION 1011
#define IDC_LOGGING_ON 1012
#define IDC_LOG_CONFIGURE 1013
#define IDC_PIN_CONFIGURE 1014

// Logging dialog
#define IDC_LOG_ERROR 1013
#define IDC_LOG_TRACE 1014
#define IDC_LOG_DATA 1015
#define IDC_LOG_APPEND 1016
#define IDC_LOG_OVERWRITE 1017

// Pin switching dialog
#define IDC_PINS_6_14 1017
#define IDC_PINS_3_11 1018
#define IDC_PINS_12_13 1019
#define IDC_PINS_1_9 1020

// The About item of the system menu
#define IDM_ABOUTBOX 0x0010
