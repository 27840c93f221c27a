// Why things end as they do, as the receiver counts them: the metrics label each count with
// its reason.
#pragma once

// Why a connection was closed at once: the allow list, the per-address limit, a proxy's broken
// header, no thread for it, no client rule that matches it, or a rule's folder that cannot be
// used.
enum class connection_refusal {
  allow_list,
  per_address_limit,
  proxy_header,
  over_capacity,
  no_rule,
  folder,
  count
};

// Why a file was refused: its name, its time, a limit, the target's path, a failed write, or a
// request out of order.
enum class file_refusal { name, time, size_limit, free_space, target, storage, protocol, count };

// Why a file in progress was given up.
enum class file_discard {
  no_size_and_time,
  incomplete,
  connection_closed,
  client_silent,
  client_too_slow,
  broken_request,
  receiver_stopped,
  discard_mode,
  count
};

enum class request_type { name, info, data, end, unknown, count };

// How a reload (SIGHUP) went: every setting taken, taken but for those that need a restart, or
// none taken because a file could not be read or parsed.
enum class reload_result { ok, restart_needed, failed, count };
enum class reply_status { ok, fail, skip, count };
