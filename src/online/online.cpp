/*
 * Sends HTTP requests, one or several at once, each on a client of its own, and turns what comes
 * back into an Answer or an Error. send_all gives each request a Flight. prepare builds the
 * flight's client, or records why it cannot be sent. The transfers of all prepared flights are
 * then driven together on one multi handle from this thread, and settle turns each finished
 * transfer into a status, a body or a body failure. send and catalogue_answer are built on
 * send_all, and while a TimeLimit lives, its global limit replaces every request's own timeout.
 */
#include "online/online.hpp"

#include <atomic>
#include <cstdlib>
#include <memory>

#include "base/http.hpp"
#include "base/utf8.hpp"

namespace launcher_lib::online {

namespace {
// 0: each request's own limit.
std::atomic<long long> g_limit_ms{0};
}  // namespace

std::string base_from_env(const char* variable, std::string_view builtin) {
    if (const char* v = std::getenv(variable); v && utf8::valid(v)) return v;
    return std::string(builtin);
}

std::string gs_url() { return base_from_env("NUVRA_GS_URL", NUVRA_GS_BASE); }

std::string status_text(long code) {
    // An empty reason phrase is the test for an unknown code; only then is the text built here
    // with the number first, and every other code is left to http::status_text.
    if (http::reason_phrase(code).empty()) return fmt::format("{} <unknown status code>", code);
    return http::status_text(code);
}

std::optional<std::string> refuse_plain_http(const std::string& url) {
    auto parts = http::url_parts(url);
    // Only the scheme "http" is judged; https, any other scheme and a URL that does not parse all
    // pass.
    if (!parts || parts->scheme != "http") return std::nullopt;
    const std::string& host = parts->host;
    // Hosts are compared exactly as url_parts gives them, so the IPv6 loopback matches only in
    // brackets and any other spelling of a loopback address is refused.
    if (host == "127.0.0.1" || host == "[::1]" || host == "localhost") return std::nullopt;
    return "plain http is refused for Nuvra services";
}

std::chrono::milliseconds time_limit(std::chrono::milliseconds normal) {
    long long ms = g_limit_ms.load();
    // Zero or below means no limit is set; e.g. with no TimeLimit alive, time_limit(20s) gives
    // 20s, and inside TimeLimit(50ms) it gives 50ms whatever the request asked for.
    return ms > 0 ? std::chrono::milliseconds(ms) : normal;
}

// The constructor swaps the new limit in and keeps the old one, and the destructor puts it back,
// so nested limits unwind in reverse order; being global, the limit reaches requests made on any
// thread meanwhile.
TimeLimit::TimeLimit(std::chrono::milliseconds limit) : previous_(g_limit_ms.exchange(limit.count())) {}
TimeLimit::~TimeLimit() { g_limit_ms = previous_; }

const std::string& Answer::read_body() const {
    // The stored failure is thrown as a copy, so read_body can be called again and fails the same
    // way.
    if (body_failure) throw *body_failure;
    return body;
}

const Answer& Outcome::get() const {
    // Throws the stored failure when there is one; otherwise answer must hold a value, which
    // send_all ensures by filling exactly one of the two.
    if (failure) throw *failure;
    return *answer;
}

namespace {

// One request on its way: its own client and transfer, and what has come back so far.
struct Flight {
    // Points into the caller's requests vector, which must outlive send_all.
    const Sending* sending = nullptr;
    std::unique_ptr<http::Client> client;
    std::unique_ptr<http::Transfer> transfer;
    // Set once the transfer is on the multi handle; Detach removes exactly these.
    bool added = false;
    // Set when the multi handle reports the transfer finished, so no transfer is counted twice.
    bool done = false;
    // The finished transfer's result code; settle treats any nonzero value as an error and passes
    // it to error_text.
    int code = 0;
    // The body callback ended the transfer because wants_body refused the status.
    bool unwanted = false;
    // Collects the body, bounded by the request's max_body.
    http::KeptBody kept;
    Answer answer;
    std::optional<Error> failure;
};

http::Transfer::Options transfer_options(const Request& request) {
    http::Transfer::Options options;
    options.method = request.method;
    options.url = request.url;
    // The request's own timeout, unless a TimeLimit overrides it.
    options.timeout = time_limit(request.timeout);
    // A secret sent over https stays on https when redirected.
    options.https_redirects_only =
        request.secret && http::url_parts(request.url).value_or(http::UrlParts{}).scheme == "https";
    // ... and from plain http on this machine it goes nowhere it could not be sent directly.
    if (request.secret) options.redirect_check = refuse_plain_http;
    if (request.bearer) options.headers.push_back("Authorization: Bearer " + *request.bearer);
    if (request.json_body) {
        options.headers.push_back("Content-Type: application/json");
        options.body = *request.json_body;
    } else if (request.method == "POST") {
        // A POST without JSON gets an explicit empty body; other methods without JSON get no body.
        options.body = std::string();
    }
    return options;
}

// The client of its own, or the failure that keeps the request from being sent.
void prepare(Flight& f) {
    // Both names refer into the Sending that the flight points to.
    const auto& [request, steps] = *f.sending;
    try {
        // A secret request to plain http on another host fails under the sending context before
        // any client exists, so nothing is sent.
        if (auto refused = request.secret ? refuse_plain_http(request.url) : std::nullopt) {
            throw Error(*refused).context(steps.sending);
        }
        with_context(steps.building, [&] {
            http::Settings settings;
            settings.low_speed_window = std::chrono::seconds(0);  // the total limit bounds every wait
            f.client = std::make_unique<http::Client>(std::move(settings));
        });
    } catch (...) {
        // Any exception, including the refusal above, becomes the flight's failure; f.client then
        // stays empty, and send_all skips the flight.
        f.failure = current_error();
    }
}

void settle(Flight& f) {
    // Runs once per flight after driving ends; a flight that already failed, whether unprepared or
    // caught by broken driving, is left as it is.
    if (f.failure) return;
    // Reached only for flights that were added to the multi handle, since every other flight
    // carries a failure by now.
    http::Transfer& t = *f.transfer;
    // A transfer that broke before the answer's head arrived has no status, so the whole request
    // fails under the sending context.
    if (f.code != 0 && !t.head_received()) {
        f.failure = Error(t.error_text(f.code)).context(f.sending->steps.sending);
        return;
    }
    // From here on, the status is kept even when the body fails.
    f.answer.status = t.status();
    // An unwanted body was ended on purpose, so the aborted transfer's code is not turned into a
    // body failure, and the body stays empty.
    if (f.unwanted) return;
    // Checked before the code, so a body past max_body reports its size bound rather than the
    // transfer's error.
    if (f.kept.too_large()) {
        f.answer.body_failure = Error(f.kept.too_large_text());
    } else if (f.code != 0 && !f.kept.cut_short()) {
        f.answer.body_failure = Error(t.error_text(f.code));
    } else {
        f.answer.body = f.kept.release();
    }
}

}  // namespace

std::vector<Outcome> send_all(const std::vector<Sending>& requests) {
    // Flights is sized once and never grows, so the flight addresses captured by the body
    // callbacks stay valid.
    std::vector<Flight> flights(requests.size());
    const http::Client* driver = nullptr;
    for (size_t i = 0; i < requests.size(); ++i) {
        flights[i].sending = &requests[i];
        flights[i].kept = http::KeptBody(requests[i].request.max_body);
        prepare(flights[i]);
        // The first client that could be built lends its settings to the multi handle; when none
        // could be built, nothing is driven, and every outcome is a failure.
        if (!driver && flights[i].client) driver = flights[i].client.get();
    }

    if (driver) {
        // The multi handle only drives the transfers; each keeps its own client's settings.
        http::Multi multi(*driver);
        // On leaving the block, by normal exit or by exception, every added transfer is taken off
        // the multi handle before the handle itself is destroyed.
        struct Detach {
            http::Multi& m;
            std::vector<Flight>& flights;
            ~Detach() {
                for (auto& f : flights) {
                    if (f.added) m.remove(*f.transfer);
                }
            }
        } detach{multi, flights};
        // Counts the transfers added but not yet reported done; driving stops when it reaches
        // zero.
        size_t left = 0;
        for (auto& f : flights) {
            if (f.failure) continue;
            f.transfer = std::make_unique<http::Transfer>(*f.client);
            Flight* fp = &f;
            f.transfer->reset(transfer_options(f.sending->request), [fp](std::string_view chunk) {
                // The status is judged while nothing has been kept yet; returning false ends the
                // transfer, and settle then treats it as unwanted rather than failed.
                if (fp->kept.size() == 0 && !fp->sending->request.wants_body(fp->transfer->status())) {
                    fp->unwanted = true;
                    return false;
                }
                // take's result decides whether the transfer goes on.
                return fp->kept.take(*fp->transfer, chunk);
            });
            multi.add(*f.transfer);
            f.added = true;
            ++left;
        }
        try {
            while (left > 0) {
                int running = multi.perform();
                // Each finished transfer is matched back to its flight by pointer, and done keeps
                // a transfer from being counted twice.
                while (auto d = multi.next_done()) {
                    for (auto& f : flights) {
                        if (f.added && !f.done && f.transfer.get() == d->transfer) {
                            f.done = true;
                            f.code = d->code;
                            --left;
                        }
                    }
                }
                // Waits at most 1000 ms for activity before driving again; with nothing running,
                // the loop goes straight back to perform.
                if (left > 0 && running > 0) multi.poll(std::chrono::milliseconds(1000));
            }
        } catch (...) {
            // The driving itself broke: every request still on its way fails with it.
            Error e = current_error();
            for (auto& f : flights) {
                // Each unfinished flight gets its own copy of the error under its own sending
                // context, while flights already done keep their results.
                if (f.added && !f.done) f.failure = Error(e).context(f.sending->steps.sending);
            }
        }
    }

    std::vector<Outcome> out(flights.size());
    // Outcome i belongs to request i, because flight i was made from request i.
    for (size_t i = 0; i < flights.size(); ++i) {
        settle(flights[i]);
        if (flights[i].failure) {
            out[i].failure = std::move(flights[i].failure);
        } else {
            out[i].answer = std::move(flights[i].answer);
        }
    }
    return out;
}

Answer send(const Request& request, const Steps& steps) {
    auto outcomes = send_all({Sending{request, steps}});
    // Throws the failure under its building or sending context; any status, 2xx or not, comes back
    // as an answer.
    if (outcomes[0].failure) throw std::move(*outcomes[0].failure);
    return std::move(*outcomes[0].answer);
}

Answer catalogue_answer(const std::string& base, const Catalogue& catalogue) {
    std::string_view trimmed = base;
    while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
    Request r;
    // Trailing slashes come off the base first, so "base/" and "/launcher/partners" join as
    // "base/launcher/partners".
    r.url = fmt::format("{}{}", trimmed, catalogue.path);
    r.secret = false;  // nothing secret goes out or comes back
    r.timeout = catalogue.timeout;
    // Only a 2xx body is read; for any other status, the transfer ends at the body's first byte.
    r.wants_body = http::is_success;
    Answer answer = send(r, {std::string(catalogue.building), std::string(catalogue.asking)});
    // A refusal reads as the catalogue's words followed by the status text, e.g. "the partner API
    // returned 503 Service Unavailable".
    if (!http::is_success(answer.status)) {
        throw Error(fmt::format("{} {}", catalogue.refused, status_text(answer.status)));
    }
    return answer;
}

}  // namespace launcher_lib::online
