/*
 * NTSTATUS: the 32-bit status codes the host speaks to SMB clients, and the
 * two conversions between them and errno values.
 */
#ifndef KOLVAR_NTSTATUS_H
#define KOLVAR_NTSTATUS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t NTSTATUS;

#define NT_STATUS_IS_OK(x) ((x) == NT_STATUS_OK)

#define NT_STATUS_OK                     ((NTSTATUS)0x00000000)
#define NT_STATUS_UNSUCCESSFUL           ((NTSTATUS)0xC0000001)
#define NT_STATUS_NOT_IMPLEMENTED        ((NTSTATUS)0xC0000002)
#define NT_STATUS_INVALID_HANDLE         ((NTSTATUS)0xC0000008)
#define NT_STATUS_INVALID_PARAMETER      ((NTSTATUS)0xC000000D)
#define NT_STATUS_NO_SUCH_DEVICE         ((NTSTATUS)0xC000000E)
#define NT_STATUS_NO_SUCH_FILE           ((NTSTATUS)0xC000000F)
#define NT_STATUS_INVALID_DEVICE_REQUEST ((NTSTATUS)0xC0000010)
#define NT_STATUS_END_OF_FILE            ((NTSTATUS)0xC0000011)
#define NT_STATUS_NO_MEMORY              ((NTSTATUS)0xC0000017)
#define NT_STATUS_ACCESS_DENIED          ((NTSTATUS)0xC0000022)
#define NT_STATUS_BUFFER_TOO_SMALL       ((NTSTATUS)0xC0000023)
#define NT_STATUS_OBJECT_TYPE_MISMATCH   ((NTSTATUS)0xC0000024)
#define NT_STATUS_OBJECT_NAME_INVALID    ((NTSTATUS)0xC0000033)
#define NT_STATUS_OBJECT_NAME_NOT_FOUND  ((NTSTATUS)0xC0000034)
#define NT_STATUS_OBJECT_NAME_COLLISION  ((NTSTATUS)0xC0000035)
#define NT_STATUS_OBJECT_PATH_NOT_FOUND  ((NTSTATUS)0xC000003A)
#define NT_STATUS_REVISION_MISMATCH      ((NTSTATUS)0xC0000059)
#define NT_STATUS_DISK_FULL              ((NTSTATUS)0xC000007F)
#define NT_STATUS_MEDIA_WRITE_PROTECTED  ((NTSTATUS)0xC00000A2)
#define NT_STATUS_FILE_IS_A_DIRECTORY    ((NTSTATUS)0xC00000BA)
#define NT_STATUS_NOT_SUPPORTED          ((NTSTATUS)0xC00000BB)
#define NT_STATUS_NOT_SAME_DEVICE        ((NTSTATUS)0xC00000D4)
#define NT_STATUS_DIRECTORY_NOT_EMPTY    ((NTSTATUS)0xC0000101)
#define NT_STATUS_NOT_A_DIRECTORY        ((NTSTATUS)0xC0000103)
#define NT_STATUS_NAME_TOO_LONG          ((NTSTATUS)0xC0000106)
#define NT_STATUS_TOO_MANY_OPENED_FILES  ((NTSTATUS)0xC000011F)
#define NT_STATUS_DLL_NOT_FOUND          ((NTSTATUS)0xC0000135)
#define NT_STATUS_ENTRYPOINT_NOT_FOUND   ((NTSTATUS)0xC0000139)
#define NT_STATUS_IO_DEVICE_ERROR        ((NTSTATUS)0xC0000185)
#define NT_STATUS_NOT_FOUND              ((NTSTATUS)0xC0000225)

/* The positive errno value closest to a status; EINVAL for unknown ones. */
int map_errno_from_nt_status(NTSTATUS status);

/* The status closest to a positive errno value; 0 gives NT_STATUS_OK. */
NTSTATUS map_nt_error_from_unix(int unix_error);

/* A readable name such as "NT_STATUS_ACCESS_DENIED" (or hex for unknown). */
const char *nt_errstr(NTSTATUS status);

#ifdef __cplusplus
}
#endif

#endif
