// Build tool: compresses files into a generated C++ table (see shell/assets.hpp).
//
//   embed_assets OUT.cpp FUNCTION ROOT [FILE...]
//
// Every FILE (under ROOT) becomes one entry: its path below ROOT with a leading "/", its MIME type,
// its Brotli stream and its size. Without FILEs every file under ROOT is taken (names starting with a
// dot are skipped), and every file that an HTML page or a style sheet names, or a script imports, must
// be among them.
// Inline scripts of HTML files are hashed for the content policy. OUT.cpp is rewritten only when its
// text changes.
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + p.string());
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool starts_with(const std::string& s, std::string_view prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// Pictures and fonts by their content, text kinds by their extension.
std::string mime_for(const fs::path& p, const std::string& bytes) {
    if (starts_with(bytes, "\x89PNG\r\n\x1a\n")) return "image/png";
    if (starts_with(bytes, "\xFF\xD8\xFF")) return "image/jpeg";
    if (starts_with(bytes, "GIF87a") || starts_with(bytes, "GIF89a")) return "image/gif";
    if (bytes.size() >= 12 && starts_with(bytes, "RIFF") && bytes.compare(8, 4, "WEBP") == 0) return "image/webp";
    if (starts_with(bytes, "wOF2")) return "font/woff2";
    if (starts_with(bytes, "wOFF")) return "font/woff";
    if (starts_with(bytes, std::string("\0\0\1\0", 4))) return "image/x-icon";
    std::string ext = p.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    static const std::pair<const char*, const char*> by_ext[] = {
        {".html", "text/html"},        {".htm", "text/html"},        {".js", "text/javascript"},
        {".mjs", "text/javascript"},   {".css", "text/css"},         {".svg", "image/svg+xml"},
        {".json", "application/json"}, {".map", "application/json"}, {".txt", "text/plain"},
        {".wasm", "application/wasm"}, {".ttf", "font/ttf"},         {".otf", "font/otf"},
        {".woff2", "font/woff2"},      {".woff", "font/woff"},       {".png", "image/png"},
        {".webp", "image/webp"},       {".ico", "image/x-icon"},     {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},       {".gif", "image/gif"},
    };
    for (const auto& [e, m] : by_ext) {
        if (ext == e) return m;
    }
    return "application/octet-stream";
}

std::string brotli(const std::string& in, const std::string& mime) {
    size_t cap = BrotliEncoderMaxCompressedSize(in.size());
    if (cap == 0) cap = in.size() + 1024;
    std::string out(cap, '\0');
    size_t size = out.size();
    BrotliEncoderMode mode = starts_with(mime, "font/") ? BROTLI_MODE_FONT
                             : starts_with(mime, "text/") || mime == "image/svg+xml" || mime == "application/json"
                                 ? BROTLI_MODE_TEXT
                                 : BROTLI_MODE_GENERIC;
    if (!BrotliEncoderCompress(9, BROTLI_DEFAULT_WINDOW, mode, in.size(), reinterpret_cast<const uint8_t*>(in.data()),
                               &size, reinterpret_cast<uint8_t*>(out.data()))) {
        throw std::runtime_error("brotli compression failed");
    }
    out.resize(size);
    return out;
}

std::string sha256_source(const std::string& text) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr);
    std::string b64(4 * ((len + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), md, static_cast<int>(len));
    b64.resize(n);
    return "'sha256-" + b64 + "'";
}

// The text of every <script> element without a src attribute.
std::vector<std::string> inline_scripts(const std::string& html) {
    std::vector<std::string> out;
    std::string lower = html;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    size_t pos = 0;
    while ((pos = lower.find("<script", pos)) != std::string::npos) {
        size_t tag_end = lower.find('>', pos);
        if (tag_end == std::string::npos) break;
        std::string tag = lower.substr(pos, tag_end - pos);
        size_t close = lower.find("</script", tag_end);
        if (close == std::string::npos) break;
        bool external = tag.find(" src=") != std::string::npos || tag.find("\tsrc=") != std::string::npos ||
                        tag.find("\nsrc=") != std::string::npos;
        if (!external) out.push_back(html.substr(tag_end + 1, close - tag_end - 1));
        pos = close + 1;
    }
    return out;
}

// The files a page (src and href attributes) or a style sheet (url() and @import) names on its own
// origin, as paths below the root with a leading "/". Addresses with a scheme, "//" or "#" are left out.
std::vector<std::string> local_references(const std::string& rel_path, const std::string& text, bool html) {
    std::string body = text;
    if (html) {
        // Inline script text is code, not markup: drop what stands between <script ...> and </script.
        std::string lower = text;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        body.clear();
        size_t pos = 0;
        for (size_t open; (open = lower.find("<script", pos)) != std::string::npos;) {
            size_t tag_end = lower.find('>', open);
            size_t close = tag_end == std::string::npos ? tag_end : lower.find("</script", tag_end);
            if (close == std::string::npos) break;
            body += text.substr(pos, tag_end + 1 - pos);
            pos = close;
        }
        body += text.substr(pos);
    }
    static const std::regex attr(R"re(\b(?:src|href)\s*=\s*(?:"([^"]*)"|'([^']*)'))re", std::regex::icase);
    static const std::regex url(
        R"re((?:url\(\s*(?:"([^"]*)"|'([^']*)'|([^)'"\s]+))\s*\))|(?:@import\s+(?:"([^"]*)"|'([^']*)')))re",
        std::regex::icase);
    std::vector<std::string> out;
    fs::path dir = fs::path(rel_path).parent_path();
    for (auto it = std::sregex_iterator(body.begin(), body.end(), html ? attr : url); it != std::sregex_iterator();
         ++it) {
        std::string ref;
        for (size_t g = 1; g < it->size(); ++g) {
            if ((*it)[g].matched) ref = (*it)[g].str();
        }
        ref = ref.substr(0, ref.find_first_of("?#"));
        if (ref.empty() || starts_with(ref, "//") || std::regex_search(ref, std::regex("^[A-Za-z][A-Za-z0-9+.-]*:"))) {
            continue;
        }
        fs::path target = ref.front() == '/' ? fs::path(ref) : dir / ref;
        out.push_back(target.lexically_normal().generic_string());
    }
    return out;
}

// The modules a script imports, at its start or on demand (the chunks of a split bundle), by a
// relative or an absolute path on its own origin; bare package names are left out.
std::vector<std::string> module_references(const std::string& rel_path, const std::string& js) {
    static const std::regex spec(
        R"re((?:\bfrom|\bimport)\s*\(?\s*(?:"(\.{0,2}/[^"]*)"|'(\.{0,2}/[^']*)'|`(\.{0,2}/[^`$]*)`))re");
    std::vector<std::string> out;
    fs::path dir = fs::path(rel_path).parent_path();
    for (auto it = std::sregex_iterator(js.begin(), js.end(), spec); it != std::sregex_iterator(); ++it) {
        std::string ref;
        for (size_t g = 1; g < it->size(); ++g) {
            if ((*it)[g].matched) ref = (*it)[g].str();
        }
        ref = ref.substr(0, ref.find_first_of("?#"));
        if (ref.empty() || starts_with(ref, "//")) continue;
        fs::path target = ref.front() == '/' ? fs::path(ref) : dir / ref;
        out.push_back(target.lexically_normal().generic_string());
    }
    return out;
}

std::string c_string(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::cerr << "usage: embed_assets OUT.cpp FUNCTION ROOT [FILE...]\n";
        return 2;
    }
    try {
        fs::path out_path = argv[1];
        std::string function = argv[2];
        fs::path root = fs::weakly_canonical(argv[3]);
        struct Entry {
            std::string path, mime, stored;
            size_t raw_size;
        };
        std::vector<Entry> entries;
        std::vector<std::string> digests;
        std::vector<fs::path> files;
        bool walk = argc == 4;
        for (int i = 4; i < argc; ++i) files.push_back(argv[i]);
        if (walk) {
            if (!fs::is_directory(root)) throw std::runtime_error(root.string() + " is not a directory");
            for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
                if (it->path().filename().string().front() == '.') {
                    if (it->is_directory()) it.disable_recursion_pending();
                    continue;
                }
                if (it->is_regular_file()) files.push_back(it->path());
            }
        }
        std::vector<std::pair<std::string, std::string>> references;  // (naming file, named path)
        for (const auto& arg : files) {
            fs::path file = fs::weakly_canonical(arg);
            fs::path rel = file.lexically_relative(root);
            if (rel.empty() || starts_with(rel.generic_string(), "..")) {
                throw std::runtime_error(file.string() + " is not under " + root.string());
            }
            std::string bytes = read_all(file);
            std::string mime = mime_for(file, bytes);
            std::string path = "/" + rel.generic_string();
            if (mime == "text/html") {
                for (const auto& s : inline_scripts(bytes)) digests.push_back(sha256_source(s));
            }
            if (walk && (mime == "text/html" || mime == "text/css")) {
                for (auto& r : local_references(path, bytes, mime == "text/html")) references.emplace_back(path, r);
            }
            if (walk && mime == "text/javascript") {
                for (auto& r : module_references(path, bytes)) references.emplace_back(path, r);
            }
            entries.push_back({path, mime, brotli(bytes, mime), bytes.size()});
        }
        std::set<std::string> present;
        for (const auto& e : entries) present.insert(e.path);
        for (const auto& [from, to] : references) {
            if (!present.count(to))
                throw std::runtime_error(from + " names " + to + ", which is not in " + root.string());
        }
        std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.path < b.path; });
        std::sort(digests.begin(), digests.end());
        digests.erase(std::unique(digests.begin(), digests.end()), digests.end());

        std::ostringstream o;
        o << "// Generated by embed_assets; do not edit.\n#include \"shell/assets.hpp\"\n\n"
          << "namespace launcher_lib::shell {\nnamespace {\n\n";
        for (size_t i = 0; i < entries.size(); ++i) {
            o << "// " << entries[i].path << "\nconst unsigned char data" << i << "[] = {";
            const std::string& s = entries[i].stored;
            for (size_t k = 0; k < s.size(); ++k) {
                if (k % 24 == 0) o << "\n";
                o << static_cast<unsigned>(static_cast<unsigned char>(s[k])) << ",";
            }
            o << "\n};\n\n";
        }
        o << "const EmbeddedFile files[] = {\n";
        for (size_t i = 0; i < entries.size(); ++i) {
            o << "    {" << c_string(entries[i].path) << ", " << c_string(entries[i].mime) << ", data" << i
              << ", sizeof data" << i << ", " << entries[i].raw_size << "},\n";
        }
        if (entries.empty()) o << "    {nullptr, nullptr, nullptr, 0, 0},\n";
        o << "};\n\nconst char* const digests[] = {\n";
        for (const auto& d : digests) o << "    " << c_string(d) << ",\n";
        if (digests.empty()) o << "    nullptr,\n";
        o << "};\n\n}  // namespace\n\nconst AssetTable& " << function << "() {\n"
          << "    static const AssetTable table{files, " << entries.size() << ", digests, " << digests.size()
          << "};\n    return table;\n}\n\n}  // namespace launcher_lib::shell\n";

        std::string text = o.str();
        std::error_code ec;
        if (fs::exists(out_path, ec)) {
            if (read_all(out_path) == text) return 0;
        }
        fs::path tmp = out_path;
        tmp += ".tmp";
        {
            std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
            f << text;
            if (!f.flush()) throw std::runtime_error("cannot write " + tmp.string());
        }
        fs::rename(tmp, out_path);
    } catch (const std::exception& e) {
        std::cerr << "embed_assets: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
