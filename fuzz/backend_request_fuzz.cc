// The development backend's answers to requests: the path, the query string and the form body
// come from whoever reaches its port. Every call runs against a database with a viewer, a free
// and a priced movie and a live session; what a request writes is undone before the next one.
// No answer may break its own XML, and a request never changes a user, a movie or a price.
//
// Input: "<method> <path>[?<query>]", a line feed, then the body. "$SESSION" anywhere stands for
// the live session's key (made anew in every run), so that calls reach what lies behind it.
// SK_FUZZ_LOG=1 in the environment writes each answer to standard error.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <pugixml.hpp>
#include <string>

#include "tools/backend/backend_db.h"
#include "tools/backend/backend_server.h"

namespace {

struct World {
    std::unique_ptr<skb::Db> db;
    skb::ServerOptions options;
    std::string session;
};

World make_world() {
    World w;
    std::string error;
    w.db = skb::Db::open(":memory:", &error);
    if (!w.db) std::abort();
    // A name outside the dictionary: a login that finds it costs a slow password check.
    skb::User viewer;
    viewer.name = "fuzz-viewer-7f3a";
    viewer.age = 15;
    skb::Movie free_movie;
    free_movie.crid = "c-000000001-b000001-fuzz";
    free_movie.title = "Free <movie> & \"more\"";
    free_movie.key_hex = std::string(64, 'a');
    skb::Movie priced = free_movie;
    priced.crid = "c-000000002-b000002-fuzz";
    priced.title = "Priced";
    priced.price = 5;
    priced.min_age = 12;
    if (!w.db->add_user(viewer, "secret", &error) || !w.db->add_movie(free_movie, &error) ||
        !w.db->add_movie(priced, &error))
        std::abort();
    w.session = w.db->create_session(1);
    w.options.update_file = "/dev/null";
    w.options.update_version = "1.1.0.4066";
    return w;
}

// What no request may change: users, movies and prices, as the catalogue lists them.
std::string catalogue(skb::Db& db) {
    std::string out;
    for (const skb::Movie& m : db.movies("all", 1000))
        out += m.crid + '\n' + m.title + '\n' + std::to_string(m.price) + '\n';
    const auto u = db.user("1");
    return out + (u ? u->name + std::to_string(u->age) : "no user");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static World w = make_world();
    static const std::string before = catalogue(*w.db);

    std::string text(reinterpret_cast<const char*>(data), size);
    for (size_t at; (at = text.find("$SESSION")) != std::string::npos;)
        text.replace(at, 8, w.session);
    const size_t eol = text.find('\n');
    const std::string line = text.substr(0, eol);
    skb::Request r;
    r.body = eol == std::string::npos ? "" : text.substr(eol + 1);
    r.remote = "127.0.0.1";
    const size_t space = line.find(' ');
    r.method = line.substr(0, space);
    std::string target = space == std::string::npos ? "" : line.substr(space + 1);
    const size_t question = target.find('?');
    if (question != std::string::npos) {
        r.query = target.substr(question + 1);
        target.resize(question);
    }

    w.db->begin_scratch();
    const skb::Response resp = skb::answer(w.db.get(), w.options, target, std::move(r));
    if (std::getenv("SK_FUZZ_LOG") != nullptr)
        std::fprintf(stderr, "%d %s\n%s\n", resp.status, resp.type.c_str(), resp.body.c_str());
    if (resp.type == "text/xml") {
        pugi::xml_document doc;
        if (!doc.load_buffer(resp.body.data(), resp.body.size())) std::abort();
    }
    if (catalogue(*w.db) != before) std::abort();
    w.db->end_scratch();
    return 0;
}
