// What every request to the Nuvra services shares: the base addresses from the environment, the https
// rule for secrets, one fresh client per request with the one total time limit, and the two steps of
// a request (getting the answer's head, reading its body) failing under their own contexts.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/http.hpp"
#include "base/json.hpp"

namespace launcher_lib::online {

// The value of the environment variable when it is set and valid UTF-8 (exactly, also when empty);
// else `builtin`. Read anew on every call.
std::string base_from_env(const char* variable, std::string_view builtin);

// Base address of the game-server API (also the public server and partner lists): NUVRA_GS_URL, else
// the built-in https address.
std::string gs_url();

// "503 Service Unavailable"; "599 <unknown status code>" for a code without a reason phrase.
std::string status_text(long code);

// Empty when the URL may carry a secret (a bearer token, a device code): https, or plain http to this
// machine (127.0.0.1, ::1, localhost). Else why not: "plain http is refused for Nuvra services". A
// text that does not parse as a URL passes: the client itself refuses it when sending.
std::optional<std::string> refuse_plain_http(const std::string& url);

// The total limit of one request, connecting until the last body byte. Tests shorten it with
// TimeLimit; the product never changes it.
std::chrono::milliseconds time_limit(std::chrono::milliseconds normal);
class TimeLimit {
  public:
    explicit TimeLimit(std::chrono::milliseconds limit);
    ~TimeLimit();
    TimeLimit(const TimeLimit&) = delete;

  private:
    long long previous_;
};

struct Request {
    std::string method = "GET";
    std::string url;
    // Sent as "Authorization: Bearer {}". Never logged; libcurl keeps it to the URL's own origin when
    // a redirect leads elsewhere.
    std::optional<std::string> bearer;
    // Sent with the content type application/json.
    std::optional<std::string> json_body;
    // The request or its answer carries a secret: only over https (see refuse_plain_http).
    bool secret = true;
    std::chrono::milliseconds timeout{20000};
    // Whether the body of an answer with this status is wanted; an unwanted body is not read (the
    // transfer is ended at its first byte).
    std::function<bool(long status)> wants_body = [](long) { return true; };
    // The most bytes of a success body kept; past it the body fails with "response body larger
    // than {} bytes". An error body is kept up to its first 64 KiB.
    size_t max_body = http::kMaxKeptBody;
};

// The contexts of a request's failures.
struct Steps {
    std::string building;  // the client cannot be made: "building the auth client"
    std::string sending;   // no head of the answer: "asking nuvra-auth to start a device authorization"
};

struct Answer {
    long status = 0;
    std::string body;
    // The body broke off (also the time limit running out while it was read, or the body passing
    // the request's bound); its cause, no context.
    std::optional<Error> body_failure;
    // The body, or the failure that broke it off.
    const std::string& read_body() const;
};

// Sends one request on a client of its own. Fails under `steps.building` when the client cannot be
// made and under `steps.sending` before the head of the answer has arrived (a refused plain http URL
// included, nothing sent); every status is answered.
Answer send(const Request& request, const Steps& steps);

// One request of several sent side by side, and what came of it: its answer, or the failure `send`
// would have left with.
struct Sending {
    Request request;
    Steps steps;
};
struct Outcome {
    std::optional<Answer> answer;
    std::optional<Error> failure;
    // The answer, or the failure thrown.
    const Answer& get() const;
};

// Sends the requests at the same time from this one thread, each on a client of its own with its own
// time limit; none waits for or cancels another. The outcomes come in the requests' order.
std::vector<Outcome> send_all(const std::vector<Sending>& requests);

// ---- the public catalogues ----

// What sets one public catalogue of the game-server API apart; the rest of its request is the same.
struct Catalogue {
    std::chrono::milliseconds timeout;
    std::string_view path;      // "/launcher/partners"
    std::string_view building;  // the contexts of the failing steps, and
    std::string_view asking;
    std::string_view refused;  // the words before the status of a refusal
    std::string_view reading;
};

// The catalogue's answer: GET of the base address (every trailing "/" removed) and the path, with no
// token, cookie or query, once; any status outside 2xx refused without its body.
Answer catalogue_answer(const std::string& base, const Catalogue& catalogue);

// The "data" of the catalogue's envelope, in the service's order and otherwise untouched.
template <class Envelope>
auto catalogue_list(const std::string& base, const Catalogue& catalogue) {
    Answer answer = catalogue_answer(base, catalogue);
    return with_context(std::string(catalogue.reading),
                        [&] { return json::from_text<Envelope>(answer.read_body()).data; });
}

}  // namespace launcher_lib::online
