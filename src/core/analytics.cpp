/*
 * Sends usage events over HTTP with libcurl. track runs its checks in order: the settings file
 * must allow analytics, and the configuration must name a host and a website, reachable over https
 * or loopback http only. An install identifier must also be read or created in the app_state
 * table. track then adds the identifier and the app version to object data and posts the event
 * from a detached thread. Each failure along the way ends the event silently, and track_event, the
 * command entry, turns missing or null data into an empty object.
 */
#include "core/analytics.hpp"

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>

#include "core/settings.hpp"

#ifndef NUVRA_USAGE_HOST
// The host and website may be supplied at build time; builtin_config turns them into the document
// read_config parses.
#define NUVRA_USAGE_HOST ""
#endif
#ifndef NUVRA_USAGE_SITE
#define NUVRA_USAGE_SITE ""
#endif

namespace launcher_lib::analytics {

namespace {

// The limit, 10,000 ms, is the longest libcurl lets the whole request run.
constexpr long kRequestTimeoutMs = 10'000;

bool loopback_http(std::string_view host) {
    for (std::string_view base : {"http://127.0.0.1", "http://localhost", "http://[::1]"}) {
        if (host.substr(0, base.size()) == base &&
            (host.size() == base.size() || host[base.size()] == ':' || host[base.size()] == '/')) {
            return true;
        }
    }
    return false;
}

// Writes every object with its keys in ascending byte order (nlohmann's plain json keeps a sorted map).
nlohmann::json sorted(const json::Value& v) {
    if (v.is_object()) {
        nlohmann::json out = nlohmann::json::object();
        // Recurses into every value, so nested objects are sorted too, while arrays keep their
        // order.
        for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = sorted(it.value());
        return out;
    }
    if (v.is_array()) {
        nlohmann::json out = nlohmann::json::array();
        for (const auto& e : v) out.push_back(sorted(e));
        return out;
    }
    return nlohmann::json(v);
}

// The install identifier of the data root, made and stored at the first event. None when the lock is
// poisoned or a new identifier cannot be stored.
std::optional<std::string> install_id(const db::Shared& shared) {
    try {
        // A lock that cannot be taken throws, and the outer catch turns that into nothing.
        auto conn = shared->lock();
        try {
            auto st = conn->prepare("SELECT value FROM app_state WHERE key = 'install_id'");
            if (st.step()) return st.text(0);
        } catch (...) {
            // A failed query makes a new identifier.
        }
        std::string fresh = new_install_id();
        try {
            // INSERT OR IGNORE leaves an already stored row untouched; either way this call
            // returns the fresh value.
            conn->prepare("INSERT OR IGNORE INTO app_state (key, value) VALUES ('install_id', ?1)")
                .bind(1, fresh)
                .run();
        } catch (...) {
            return std::nullopt;
        }
        return fresh;
    } catch (...) {
        return std::nullopt;
    }
}

// Reports every byte as taken, so libcurl completes the transfer while the reply is dropped;
// returning fewer makes libcurl fail the write.
size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

}  // namespace

std::string builtin_config() {
    json::Value config = json::Value::object();
    config["host"] = NUVRA_USAGE_HOST;
    config["website"] = NUVRA_USAGE_SITE;
    return config.dump();
}

// Needs an object with string host and website. Trailing slashes come off the host, so a host
// ending in "//" loses both. An empty host or website afterwards, or a parse error, gives nothing.
std::optional<Target> read_config(std::string_view document) {
    try {
        json::Value config = json::Value::parse(document);
        if (!config.is_object()) return std::nullopt;
        auto host = config.find("host");
        if (host == config.end() || !host->is_string()) return std::nullopt;
        auto website = config.find("website");
        if (website == config.end() || !website->is_string()) return std::nullopt;
        Target t{host->get<std::string>(), website->get<std::string>()};
        while (!t.host.empty() && t.host.back() == '/') t.host.pop_back();
        if (t.host.empty() || t.website.empty()) return std::nullopt;
        // Events carry the install identifier: never over plain http to another machine.
        if (t.host.rfind("https://", 0) != 0 && !loopback_http(t.host)) return std::nullopt;
        return t;
    } catch (...) {
        return std::nullopt;
    }
}

// Builds a 128-bit value from the current time in nanoseconds, taken as 0 if not positive, rotated
// left by 41 bits. This is XORed with the 128-bit product of a local variable's address and a
// fixed multiplier. The result is written as 32 lowercase hex digits, most significant first.
// unsigned __int128 is a GCC and Clang extension.
std::string new_install_id() {
    using u128 = unsigned __int128;
    auto since = std::chrono::system_clock::now().time_since_epoch();
    int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    u128 t = ns > 0 ? u128(uint64_t(ns)) : 0;
    t = (t << 41) | (t >> (128 - 41));
    int on_stack = 0;
    u128 m = u128(uint64_t(reinterpret_cast<uintptr_t>(&on_stack))) * u128(0x9E3779B97F4A7C15ull);
    u128 id = t ^ m;
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(32, '0');
    // Fills the text from the right, four bits per digit, so the 32 digits take all 128 bits; a
    // value ending in 0x1f ends the text with "1f".
    for (int i = 31; i >= 0; --i) {
        out[size_t(i)] = digits[unsigned(id & 15)];
        id >>= 4;
    }
    return out;
}

std::string request_body(const std::string& website, std::string_view name, const json::Value& data) {
    json::Value payload = json::Value::object();
    payload["website"] = website;
    payload["hostname"] = "launcher";
    payload["url"] = "/";
    payload["name"] = std::string(name);
    payload["data"] = data;
    json::Value body = json::Value::object();
    body["type"] = "event";
    body["payload"] = std::move(payload);
    // Sorted keys and a compact dump without ASCII escaping mean equal events give equal bytes.
    // Invalid UTF-8 is replaced rather than thrown on.
    return sorted(body).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void dispatch(const std::string& website, const std::string& name, const std::string& host, const json::Value& data) {
    std::string body;
    // A failure building the body drops the event before libcurl is touched.
    try {
        body = request_body(website, name, data);
    } catch (...) {
        return;
    }
    std::string url = host + "/api/send";
    CURL* h = curl_easy_init();
    if (!h) return;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // Only http and https may be used for the request.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps libcurl from using signals for its timeout, as this runs on a thread of its own.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // libcurl copies string options, so the temporary string may end at this line.
    curl_easy_setopt(h, CURLOPT_USERAGENT, std::string(kUserAgent).c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // POSTFIELDS is not copied, so body must stay alive until curl_easy_perform returns, which it
    // does as a local of this function.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, kRequestTimeoutMs);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_perform(h);  // whatever comes back, or nothing, is dropped
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
}

// Uses the configuration built into the binary.
void track(const App& app, std::string_view name, json::Value data) {
    track(app, name, std::move(data), builtin_config());
}

void track(const App& app, std::string_view name, json::Value data, std::string_view config_document) {
    try {
        // A settings file that exists but does not read never switches events on.
        if (!settings::analytics_allowed(settings::settings_path(app.root))) return;
        std::optional<Target> target = read_config(config_document);
        if (!target || !app.db) return;
        std::optional<std::string> install = install_id(app.db);  // the lock is released on return
        if (!install) return;

        static std::once_flag curl_ready;
        // Global libcurl setup runs once per process, before the first sending thread can call
        // curl_easy_init.
        std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

        // Non-object data is sent as it is, without install or app_version.
        if (data.is_object()) {
            data["install"] = *install;
            data["app_version"] = NUVRA_VERSION;
        }
        // A thread of its own, never joined: a service that does not answer holds neither the caller
        // nor the end of the process.
        std::thread([website = std::move(target->website), event = std::string(name), host = std::move(target->host),
                     data = std::move(data)] {
            // The lambda owns its own website, event name, host and data, so the thread reads
            // nothing of the caller's.
            try {
                dispatch(website, event, host, data);
            } catch (...) {
            }
        }).detach();
    } catch (...) {
        // No failure of a usage event reaches the caller.
    }
}

json::Value track_event(const App& app, std::string_view name, std::optional<json::Value> data) {
    return track_event(app, name, std::move(data), builtin_config());
}

json::Value track_event(const App& app, std::string_view name, std::optional<json::Value> data,
                        std::string_view config_document) {
    // Missing or null data becomes an empty object, so the install identifier and app version can
    // still be added; the command always answers null.
    json::Value d = (data && !data->is_null()) ? std::move(*data) : json::Value::object();
    track(app, name, std::move(d), config_document);
    return nullptr;
}

}  // namespace launcher_lib::analytics
