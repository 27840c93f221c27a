// The pieces of a file's conversation that both ways of sending it share: one request awaited at
// a time (send_file.cpp), or several in flight (send_windowed.cpp).
#pragma once

#include <cstdint>

// The size of a file whose status could not be read: its data goes up to the end, however long.
constexpr std::uint64_t UNKNOWN_SIZE = UINT64_MAX;

// Builds the name request in g_packet: the prefix as typed, a backslash, the path in the OEM code
// page with backslashes as separators, and a terminating zero that the length counts. 1 when it
// does not fit.
int build_name_request(const char* path);

enum chunk_kind {
  CHUNK_DATA,        // g_packet holds the next DATA request
  CHUNK_END,         // every announced byte has gone and the file has been read to its end
  CHUNK_READ_ERROR,  // the file could not be read
  CHUNK_SHORT,       // the file ended before its announced size
};

// Reads the next chunk of g_file, of which `sent` bytes have gone, into g_packet as a DATA
// request, no more than the `size` its INFO announced; once those have gone, one more read looks
// for the end.
chunk_kind read_chunk(std::uint64_t size, std::uint64_t& sent);
// Prints the line of CHUNK_READ_ERROR or CHUNK_SHORT.
void report_chunk(const char* path, chunk_kind kind);

// send_file with a window of requests in flight.
int send_file_windowed(const char* path);
