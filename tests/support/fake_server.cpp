/*
 * Drives the fake server daemon over HTTP. control_call sends each request to the daemon's control
 * port, which is read once from the control-port file in the state folder. The state folder comes
 * from VORNU_FAKE_SERVER_STATE; when that is unset or empty, a daemon owned by this process is
 * started on first use. Each FakeServerSession opens a session whose id and port come from the
 * daemon, and every session method is one control call under /sessions/<id>/. Control failures
 * surface as std::runtime_error.
 */
#include "tests/support/fake_server.h"

#include <curl/curl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>

namespace vornu::test {
namespace {

namespace fs = std::filesystem;

// Wraps text in single quotes so the shell passes it as one word, writing each embedded quote as
// '\''. For example, a'b becomes 'a'\''b'.
std::string shell_quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

std::string control_script() {
    return std::string(VORNU_FAKE_SERVER_DIR) + "/control.js";
}

// A daemon of this test program's own, for runs outside CTest. It watches
// this process, so it also ends when the program dies without cleaning up.
class OwnDaemon {
  public:
    OwnDaemon() {
        std::string tmpl = (fs::temp_directory_path() / "vornu-fake-server-XXXXXX").string();
        // mkdtemp replaces the trailing XXXXXX inside tmpl's own buffer, so tmpl then names the
        // created folder.
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        dir_ = tmpl;
        // The daemon is given this process's pid to watch, so it ends even if the destructor never
        // runs.
        std::string cmd = "node " + shell_quote(control_script()) + " start " + shell_quote(dir_) +
                          " --watch-pid " + std::to_string(getpid());
        if (std::system(cmd.c_str()) != 0) {
            throw std::runtime_error("could not start the fake server: " + cmd);
        }
    }
    ~OwnDaemon() {
        std::string cmd = "node " + shell_quote(control_script()) + " stop " + shell_quote(dir_);
        // If stopping fails, the folder is kept rather than removed while a daemon may still be
        // using it.
        if (std::system(cmd.c_str()) != 0) return;
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    const std::string& dir() const { return dir_; }

  private:
    std::string dir_;
};

std::string state_dir() {
    // An empty variable counts as unset. The function-local static starts the own daemon only on
    // first need and stops it when static objects are destroyed at program exit.
    if (const char* dir = std::getenv("VORNU_FAKE_SERVER_STATE"); dir && *dir) return dir;
    static OwnDaemon daemon;
    return daemon.dir();
}

std::string control_base_url() {
    static std::once_flag once;
    static std::string url;
    // If the lambda throws, call_once leaves the flag unset, so a later call tries to read the
    // port file again.
    std::call_once(once, [] {
        auto file = fs::path(state_dir()) / "control-port";
        std::ifstream in(file);
        int port = 0;
        // A missing file, non-numeric content or a port of zero or below all count as no running
        // server.
        if (!(in >> port) || port <= 0) {
            throw std::runtime_error("fake server not running: no port in " + file.string());
        }
        url = "http://127.0.0.1:" + std::to_string(port);
    });
    return url;
}

// libcurl write callback that appends each chunk to the string. Returning the full byte count
// tells libcurl to keep going, since a shorter count aborts the transfer.
size_t collect(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

Json control_call(const std::string& method, const std::string& path, const Json& body) {
    std::string url = control_base_url() + path;
    // A null body sends no payload: POSTFIELDS is then never set, so GET and DELETE carry no body.
    std::string payload = body.is_null() ? std::string() : body.dump();
    std::string reply;
    CURL* curl = curl_easy_init();
    if (!curl) throw std::runtime_error("curl_easy_init failed");
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // NOSIGNAL keeps libcurl from using signals, because sessions may be called from several
    // threads. NOPROXY "*" keeps loopback calls off any configured proxy. Each call may take up to
    // 120 seconds, which covers the daemon's own waits.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 120L);
    if (!payload.empty()) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
    }
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
    CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    // The status is read before the handle is cleaned up, because it is read from the handle.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (rc != CURLE_OK) {
        throw std::runtime_error("fake server control " + method + " " + path + ": " +
                                 curl_easy_strerror(rc));
    }
    // Any status outside 200–299 throws, with the daemon's reply text in the message.
    if (status < 200 || status > 299) {
        throw std::runtime_error("fake server control " + method + " " + path + ": status " +
                                 std::to_string(status) + ": " + reply);
    }
    return Json::parse(reply);
}

}  // namespace

// The daemon answers session creation with the new session's id and its own port.
FakeServerSession::FakeServerSession() {
    Json created = control_call("POST", "/sessions", Json::object());
    id_ = created.at("id").get<std::string>();
    port_ = created.at("port").get<uint16_t>();
}

FakeServerSession::~FakeServerSession() {
    // Exceptions are swallowed here because one escaping a destructor would end the program.
    try {
        control_call("DELETE", "/sessions/" + id_, nullptr);
    } catch (...) {
        // The daemon may already be gone at the end of a run.
    }
}

std::string FakeServerSession::base_url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

Json FakeServerSession::control(const std::string& method, const std::string& relative_path,
                                const Json& body) const {
    return control_call(method, "/sessions/" + id_ + "/" + relative_path, body);
}

void FakeServerSession::seed_store(const Json& collections) {
    control("POST", "store", collections);
}

Json FakeServerSession::store() const {
    return control("GET", "store");
}

void FakeServerSession::set_reply(const std::string& method, const std::string& path,
                                  const Json& reply) {
    control("POST", "replies", Json{{"method", method}, {"path", path}, {"default", reply}});
}

void FakeServerSession::queue_replies(const std::string& method, const std::string& path,
                                      const std::vector<Json>& replies) {
    control("POST", "replies", Json{{"method", method}, {"path", path}, {"queue", replies}});
}

void FakeServerSession::set_reply_for_member(const std::string& method, const std::string& path,
                                             const std::string& pointer, const Json& value,
                                             const Json& reply) {
    control("POST", "replies",
            Json{{"method", method},
                 {"path", path},
                 {"member", {{"pointer", pointer}, {"value", value}}},
                 {"default", reply}});
}

void FakeServerSession::queue_replies_for_member(const std::string& method, const std::string& path,
                                                 const std::string& pointer, const Json& value,
                                                 const std::vector<Json>& replies) {
    control("POST", "replies",
            Json{{"method", method},
                 {"path", path},
                 {"member", {{"pointer", pointer}, {"value", value}}},
                 {"queue", replies}});
}

void FakeServerSession::clear_replies() {
    control("DELETE", "replies");
}

void FakeServerSession::stall() {
    control("POST", "stall");
}

void FakeServerSession::recover() {
    control("POST", "recover");
}

void FakeServerSession::receive_uploads(const std::string& path) {
    control("POST", "upload-sink", Json{{"path", path}});
}

Json FakeServerSession::requests() const {
    return control("GET", "requests");
}

Json FakeServerSession::wait_for_requests(size_t count, std::chrono::milliseconds timeout) const {
    // For example, a count of 3 with the default time-out asks for
    // "requests?min=3&timeoutMs=10000".
    return control("GET", "requests?min=" + std::to_string(count) +
                              "&timeoutMs=" + std::to_string(timeout.count()));
}

void FakeServerSession::stop() {
    control("POST", "stop");
}

void FakeServerSession::start() {
    control("POST", "start");
}

Json FakeServerSession::node_socket_records(const std::string& type, size_t count,
                                            std::chrono::milliseconds timeout) const {
    return control("GET", "node-socket/records?type=" + type + "&min=" + std::to_string(count) +
                              "&timeoutMs=" + std::to_string(timeout.count()));
}

void FakeServerSession::refuse_node_socket(const Json& refusal) {
    control("POST", "node-socket/refuse", refusal);
}

void FakeServerSession::on_node_connect(const Json& emits) {
    control("POST", "node-socket/on-connect", Json{{"emits", emits}});
}

int FakeServerSession::emit_to_node(const std::string& event, const Json& args) {
    return control("POST", "node-socket/emit", Json{{"event", event}, {"args", args}})
        .at("count")
        .get<int>();
}

int FakeServerSession::disconnect_node_socket() {
    return control("POST", "node-socket/disconnect").at("count").get<int>();
}

std::vector<std::string> recorded_header_values(const Json& record, const std::string& name) {
    // Both names are lowered byte by byte through unsigned char, so "Content-Length" matches
    // "content-length". Every matching pair adds its value, and duplicates are kept in arrival
    // order.
    auto lower = [](std::string s) {
        for (char& c : s)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    };
    std::vector<std::string> values;
    for (const auto& pair : record.at("rawHeaders")) {
        if (lower(pair.at(0).get<std::string>()) == lower(name)) {
            values.push_back(pair.at(1).get<std::string>());
        }
    }
    return values;
}

}  // namespace vornu::test
