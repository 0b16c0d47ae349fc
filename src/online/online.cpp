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
    if (http::reason_phrase(code).empty()) return fmt::format("{} <unknown status code>", code);
    return http::status_text(code);
}

std::optional<std::string> refuse_plain_http(const std::string& url) {
    auto parts = http::url_parts(url);
    if (!parts || parts->scheme != "http") return std::nullopt;
    const std::string& host = parts->host;
    if (host == "127.0.0.1" || host == "[::1]" || host == "localhost") return std::nullopt;
    return "plain http is refused for Nuvra services";
}

std::chrono::milliseconds time_limit(std::chrono::milliseconds normal) {
    long long ms = g_limit_ms.load();
    return ms > 0 ? std::chrono::milliseconds(ms) : normal;
}

TimeLimit::TimeLimit(std::chrono::milliseconds limit) : previous_(g_limit_ms.exchange(limit.count())) {}
TimeLimit::~TimeLimit() { g_limit_ms = previous_; }

const std::string& Answer::read_body() const {
    if (body_failure) throw *body_failure;
    return body;
}

Answer send(const Request& request, const Steps& steps) {
    if (auto refused = request.secret ? refuse_plain_http(request.url) : std::nullopt) {
        throw Error(*refused).context(steps.sending);
    }
    // A client of its own: nothing is shared with another request.
    std::unique_ptr<http::Client> client;
    with_context(steps.building, [&] {
        http::Settings settings;
        settings.low_speed_window = std::chrono::seconds(0);  // the total limit bounds every wait
        client = std::make_unique<http::Client>(std::move(settings));
    });

    http::Transfer::Options options;
    options.method = request.method;
    options.url = request.url;
    options.timeout = time_limit(request.timeout);
    // A secret sent over https stays on https when redirected.
    options.https_redirects_only =
        request.secret && http::url_parts(request.url).value_or(http::UrlParts{}).scheme == "https";
    if (request.bearer) options.headers.push_back("Authorization: Bearer " + *request.bearer);
    if (request.json_body) {
        options.headers.push_back("Content-Type: application/json");
        options.body = *request.json_body;
    } else if (request.method == "POST") {
        options.body = std::string();
    }

    Answer answer;
    bool unwanted = false;
    http::Multi multi(*client);
    http::Transfer t(*client);
    t.reset(std::move(options), [&](std::string_view chunk) {
        if (answer.body.empty() && !request.wants_body(t.status())) {
            unwanted = true;
            return false;
        }
        answer.body.append(chunk);
        return true;
    });
    multi.add(t);
    struct Detach {
        http::Multi& m;
        http::Transfer& t;
        ~Detach() { m.remove(t); }
    } detach{multi, t};
    std::optional<http::Multi::Done> done;
    with_context(steps.sending, [&] {
        while (!(done = multi.next_done())) {
            if (multi.perform() == 0) continue;
            multi.poll(std::chrono::milliseconds(1000));
        }
    });
    if (done->code != 0 && !t.head_received()) throw Error(t.error_text(done->code)).context(steps.sending);
    answer.status = t.status();
    if (unwanted) {
        answer.body.clear();
    } else if (done->code != 0) {
        answer.body_failure = Error(t.error_text(done->code));
    }
    return answer;
}

}  // namespace launcher_lib::online
