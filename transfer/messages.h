// The lines kelt prints about a file it sends, each written once for both ways of sending it:
// scripts match them, so they keep their wording byte for byte.
#pragma once

constexpr char MESSAGE_OPEN_FAILED[] = "CreateFile(\"%s\",GENERIC_READ,,OPENEXISTING,..) Failed.\n";
constexpr char MESSAGE_NAME_TOO_LONG[] = "%s: file name too long.\n";
constexpr char MESSAGE_NAME_NOT_SENT[] = "%s: error sending file name.\n";
constexpr char MESSAGE_SERVER_ERROR[] = "%s: server error.\n";
constexpr char MESSAGE_STATUS_UNKNOWN[] = "%s: stat() failed. using default.\n";
constexpr char MESSAGE_INFO_NOT_SENT[] = "%s: error sending file info.\n";
constexpr char MESSAGE_UNKNOWN_SERVER_ERROR[] = "%s: unknown server error.\n";
constexpr char MESSAGE_DATA_NOT_SENT[] = "%s: error sending file data.\n";
constexpr char MESSAGE_DATA_REFUSED[] = "%s: server error while sending file data.\n";
constexpr char MESSAGE_END_NOT_SENT[] = "%s: error sending file end.\n";
constexpr char MESSAGE_READ_FAILED[] = "%s: error reading file.\n";
constexpr char MESSAGE_CHANGED_WHILE_SENT[] = "%s: file changed while being sent.\n";
