// The pieces of a file's conversation that both ways of sending it share: one request awaited at
// a time (send_file.cpp), or several in flight (send_windowed.cpp).
#pragma once

#include <cstdint>

#include "platform/os.h"

// The size of a file whose status could not be read: its data goes up to the end, however long.
constexpr std::uint64_t UNKNOWN_SIZE = UINT64_MAX;

// Builds the name request in g_packet: the prefix, a backslash, the path in the OEM code page with
// backslashes as separators, and a terminating zero that the length counts. 1 when it does not
// fit.
int build_name_request(const char* path);

// The status of g_file, taken once its name may go and again once its data has gone.
struct file_status {
  bool known;  // the system told it; else the info carries the defaults
  os_status status;
  os_file_version version;
};

// Takes the status of g_file into `file`; prints nothing.
void take_file_status(file_status* file);
// Builds the info request in g_packet from the status, or its defaults.
void build_info_request(const file_status& file);

// The data of the file being sent: the size its info announced, and the bytes gone so far.
struct file_data {
  std::uint64_t size;
  std::uint64_t sent;
  const file_status* file;
};

// The data of g_file once its info is accepted, none sent yet.
file_data data_of(const file_status& file);

enum chunk_kind {
  CHUNK_DATA,        // g_packet holds the next DATA request
  CHUNK_END,         // every announced byte has gone and the file has been read to its end
  CHUNK_READ_ERROR,  // the file could not be read
  CHUNK_SHORT,       // the file ended before its announced size
  CHUNK_CHANGED,     // every announced byte has gone, but the file was written meanwhile
};

// Reads the next chunk of g_file into g_packet as a DATA request, no more than the size its INFO
// announced; once those have gone, one more read looks for the end, and the file's status is
// taken again to learn whether what went is still what the file holds.
chunk_kind read_chunk(file_data& data);
// Prints the line of CHUNK_READ_ERROR, CHUNK_SHORT or CHUNK_CHANGED.
void report_chunk(const char* path, chunk_kind kind);
// Builds in g_packet what follows the data of a CHUNK_CHANGED file, before its END: one byte past
// the announced size. A server that checks sizes does not keep that copy; one that does not keeps
// a copy whose size differs from the file's, which the next run therefore sends again.
void build_changed_mark();

// send_file with a window of requests in flight.
int send_file_windowed(const char* path);
