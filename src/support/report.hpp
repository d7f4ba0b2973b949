#pragma once

// What the dictation road tells the error-tracking reports: the request ids
// of a dictation, its paste span, and failure texts. The sending lives
// higher up, in crash reporting, which connects itself here at start-up;
// until then (and in a process without it) every call does nothing. Nothing
// here fails towards its caller or carries what the user dictated.

#include <functional>
#include <string_view>
#include <utility>

namespace quorvel::report {

struct Sink {
  // Reports made from the calling thread afterwards carry the id.
  std::function<void(std::string_view)> bind_request_id;
  std::function<void(std::string_view)> begin_dictation;
  std::function<void(std::string_view)> set_server_request_id;
  std::function<void()> finish_dictation;
  // The paste failure as an error event tagged with the stage and request ids.
  std::function<void(std::string_view)> capture_paste_error;
  // A message at error level with no tags of its own.
  std::function<void(std::string_view)> capture_message;
  // Opens a paste span of the open dictation; what it returns closes it
  // (empty when no dictation is open).
  std::function<std::function<void()>()> start_paste_span;
};

void connect(Sink sink);

void bind_request_id(std::string_view id);
void begin_dictation(std::string_view client_request_id);
void set_server_request_id(std::string_view id);
void finish_dictation();
void capture_paste_error(std::string_view message);
void capture_message(std::string_view message);
std::function<void()> start_paste_span();

// Runs the operation inside a paste span of the open dictation, if any, and
// returns its result unchanged. The span ends however the operation ends.
template <typename Operation>
decltype(auto) with_paste_span(Operation&& operation) {
  struct Finish {
    std::function<void()> end;
    ~Finish() {
      if (end) end();
    }
  } finish{start_paste_span()};
  return std::forward<Operation>(operation)();
}

// Tests only: forgets the connected sink.
void reset_for_tests();

}  // namespace quorvel::report
