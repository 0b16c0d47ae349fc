/*
 * Implements the secret store over libsecret and the Keyring's methods over any Store. Each Key
 * becomes a table of three string attributes under one schema, handed to libsecret's synchronous
 * store, lookup and clear calls; a GError becomes an Error. Keyring::keep falls back to an
 * in-memory map, guarded by memory_lock_, when the store refuses. find reads that map before the
 * store, and drop clears both. keep_in_store never touches the map.
 */
#include "accounts/secrets.hpp"

#include <libsecret/secret.h>
#include <spdlog/spdlog.h>

#include "base/error.hpp"

namespace launcher_lib::secrets {

namespace {

const SecretSchema* schema() {
    // Built once on first use. With no schema flags, libsecret also matches items by the schema
    // name, not only by the three attributes. The entry with a null name ends the attribute list.
    static const SecretSchema s = {"app.nuvra.launcher.Secret",
                                   SECRET_SCHEMA_NONE,
                                   {
                                       {"kind", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"server", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                   },
                                   0,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr};
    return &s;
}

// The attribute table of a key; the values stay owned by the key.
struct Attributes {
    // The table has no destroy functions, so it owns neither keys nor values: the literal names
    // and the Key's strings must outlive it, which each method keeps by holding the Key for the
    // whole call.
    explicit Attributes(const Key& key) : table(g_hash_table_new(g_str_hash, g_str_equal)) {
        g_hash_table_insert(table, const_cast<char*>("kind"), const_cast<char*>(key.kind.c_str()));
        g_hash_table_insert(table, const_cast<char*>("username"), const_cast<char*>(key.username.c_str()));
        g_hash_table_insert(table, const_cast<char*>("server"), const_cast<char*>(key.server.c_str()));
    }
    ~Attributes() { g_hash_table_unref(table); }
    // A copy would unref the same table a second time.
    Attributes(const Attributes&) = delete;
    GHashTable* table;
};

// Raises a libsecret failure as an Error (GLib's message names the bus or the service, never the secret).
[[noreturn]] void raise(GError* error) {
    // A null error still raises, with a generic text.
    std::string message = error ? error->message : "the secret service failed";
    if (error) g_error_free(error);
    throw Error(message);
}

// Attribute values are C strings on the bus: a NUL inside would silently find another secret.
void check_text(const Key& key) {
    for (const std::string* v : {&key.kind, &key.username, &key.server}) {
        if (v->find('\0') != std::string::npos) throw Error("a secret's attribute holds a NUL byte");
    }
}

class SecretService final : public Store {
  public:
    void put(const Key& key, const std::string& label, const std::string& secret) override {
        check_text(key);
        // libsecret takes the secret as a C string, so an inner NUL would silently store a
        // shortened secret.
        if (secret.find('\0') != std::string::npos) throw Error("the secret holds a NUL byte");
        Attributes attrs(key);
        GError* error = nullptr;
        if (!secret_password_storev_sync(schema(), attrs.table, SECRET_COLLECTION_DEFAULT, label.c_str(),
                                         secret.c_str(), nullptr, &error)) {
            raise(error);
        }
    }

    std::optional<std::string> get(const Key& key) override {
        check_text(key);
        Attributes attrs(key);
        GError* error = nullptr;
        // A null result with no error means nothing is stored under the key.
        gchar* found = secret_password_lookupv_sync(schema(), attrs.table, nullptr, &error);
        if (error) raise(error);
        if (!found) return std::nullopt;
        std::string out(found);
        secret_password_free(found);  // wipes the copy libsecret made
        return out;
    }

    void remove(const Key& key) override {
        check_text(key);
        Attributes attrs(key);
        GError* error = nullptr;
        // The boolean result is ignored and only the error counts, so clearing a key with nothing
        // stored passes.
        secret_password_clearv_sync(schema(), attrs.table, nullptr, &error);
        if (error) raise(error);
    }
};

}  // namespace

std::shared_ptr<Store> secret_service() { return std::make_shared<SecretService>(); }

void Keyring::keep(const Key& key, const std::string& label, const std::string& secret) {
    try {
        store_->put(key, label, secret);
    } catch (const Error& e) {
        spdlog::warn("the secret store did not take \"{}\" ({}); it is kept in memory until the launcher exits", label,
                     e.text());
        std::lock_guard lk(memory_lock_);
        // This entry shadows the store in find until a later keep of the same key succeeds.
        memory_[key] = secret;
        return;
    }
    std::lock_guard lk(memory_lock_);
    // Erased after a successful put so that find stops returning an older in-memory value over the
    // one just stored.
    memory_.erase(key);
}

bool Keyring::keep_in_store(const Key& key, const std::string& label, const std::string& secret) {
    try {
        store_->put(key, label, secret);
        return true;
    } catch (const Error& e) {
        spdlog::warn("the secret store did not take \"{}\" ({})", label, e.text());
        return false;
    }
}

std::optional<std::string> Keyring::find(const Key& key) {
    {
        std::lock_guard lk(memory_lock_);
        if (auto it = memory_.find(key); it != memory_.end()) return it->second;
    }
    try {
        return store_->get(key);
    } catch (const Error& e) {
        // Logged at debug only, because a store that cannot be asked reads as "no secret".
        spdlog::debug("the secret store could not be asked ({})", e.text());
        return std::nullopt;
    }
}

void Keyring::drop(const Key& key) {
    {
        std::lock_guard lk(memory_lock_);
        // Memory is cleared first and on its own, so a failing store still loses the in-memory
        // copy.
        memory_.erase(key);
    }
    try {
        store_->remove(key);
    } catch (const Error& e) {
        spdlog::warn("the secret store did not remove a secret ({})", e.text());
    }
}

}  // namespace launcher_lib::secrets
