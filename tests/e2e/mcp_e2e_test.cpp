// The MCP endpoint of the real binary: the pinned SDK client over streamable
// HTTP, raw requests at the transport's edges, the Origin and Host checks, the
// setting that mounts it, and what reaches analytics.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "e2e/analytics_bodies.hpp"
#include "e2e/main_road.hpp"
#include "e2e/private_home.hpp"
#include "platform/keyring_session.hpp"
#include "support/raw_http.hpp"

namespace quenlo::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::raw_exchange;
using test_support::RawResponse;

// Reads a whole file from the MCP fixture folder. A name that can't be opened gives an empty
// string, not an error, so a misspelt fixture shows up later as a failed comparison or a JSON
// parse exception.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(QUENLO_SOURCE_DIR) + "/tests/fixtures/mcp/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

uint16_t port_of_url(const std::string& url) {
  const auto colon = url.rfind(':');
  return static_cast<uint16_t>(std::stoul(url.substr(colon + 1, url.find('/', colon) - colon - 1)));
}

// A POST to /mcp with the headers a client sends, and `extra` lines.
std::string mcp_post(uint16_t port, const std::string& body, const std::string& extra = "") {
  // `extra` is pasted between the last fixed header and the blank line that ends the head, so it
  // must be whole header lines, each closed by \r\n. Content-Length counts the bytes of `body`,
  // which lets callers send malformed JSON and still have correct framing.
  return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
}

// One call of the SDK client's run.
json sdk_call(const std::string& name, json args = json::array()) {
  // The element has the shape {"call":"ping","args":[]}. `args` stays an array even for a call
  // with a single parameter object, which is why callers wrap that object in json::array.
  json call = json::object();
  call["call"] = name;
  call["args"] = std::move(args);
  return call;
}

// The id defaults to 1, and the table in RawRequestsAtTheEdges relies on that when it compares
// each reply's id. `params` is written even when it is an empty object.
json request(const std::string& method, json params, json id = 1) {
  return {{"jsonrpc", "2.0"}, {"id", std::move(id)}, {"method", method}, {"params", std::move(params)}};
}

// Holds one running program and two ways to reach its endpoint: sdk() through the node client, and
// post() or rpc() over a raw connection. Each test enters its private session, calls start(), then
// asserts HasFatalFailure() is false, because an ASSERT inside start() returns from start() alone
// and the test body would go on. url_ and port_ mean nothing before start() has succeeded.
class McpEndpoint : public ::testing::Test {
 protected:
  // The program over the main-road fixtures with MCP (and, for the analytics
  // marker, the HTTP API) on; after the test entered its private session.
  void start() {
    // A fatal failure inside road_.start() doesn't leave this method. The client check below stops
    // it when the program never came up; a failed initialisation with a live client is caught only
    // by the test's HasFatalFailure() check.
    road_.start(analytics_.url("/i/v0/e/"));
    ASSERT_TRUE(road_.client);
    // The HTTP API has to be on for the /v1/files request with a bad bearer token to be refused
    // and reported, which the tests use as their end marker in analytics.
    const auto api = road_.program.call("feature_usersettings_set_embedded_webserver_http_api_enabled",
                                        {{"enabled", true}});
    ASSERT_TRUE(api.ok) << api.text;
    const auto on = road_.program.call("feature_usersettings_set_embedded_webserver_mcp_enabled", {{"enabled", true}});
    ASSERT_TRUE(on.ok) << on.text;
    // The address is read from the reply to the last switch, so it describes the server as it
    // stands after both settings were changed.
    url_ = on.value.at("sharedState").at("mcp_server_url");
    port_ = port_of_url(url_);
  }
  // Runs after a failed ASSERT in the test body too. The client is empty when start() gave up
  // before the launch, and then there is nothing to stop.
  void TearDown() override {
    if (road_.client) road_.stop();
  }

  // The SDK client's run of `calls`: what the server announced and each
  // result, keys in the order they arrived.
  nlohmann::ordered_json sdk(const json& calls) {
    // Each run overwrites the same calls.json, so runs must follow one another. The temporary
    // stream is closed at the end of its statement, so node finds the complete file.
    const fs::path file = road_.home.tmp.path() / "calls.json";
    std::ofstream(file) << calls.dump();
    // Standard error is merged into the output, so a node stack trace appears in the failure
    // message. It also means that a stray warning line makes the output unparsable.
    const auto run = test_support::run_command("node '" + std::string(QUENLO_SOURCE_DIR) +
                                               "/tests/e2e/mcp_client.mjs' '" + QUENLO_SOURCE_DIR +
                                               "/tests/reference/mcp' '" + url_ + "' '" + file.string() + "' 2>&1");
    EXPECT_TRUE(run.ok()) << run.output << " (node and 'npm ci' in tests/reference/mcp are needed)";
    // Parsing without exceptions yields a discarded value on bad output, and the EXPECT below
    // doesn't stop the caller. That is why tests assert is_object() on the first answer before
    // they index it. ordered_json keeps the arrival order that the key-order checks depend on.
    auto out = nlohmann::ordered_json::parse(run.output, nullptr, false);
    EXPECT_FALSE(out.is_discarded()) << run.output;
    return out;
  }

  RawResponse post(const std::string& body, const std::string& extra = "") {
    return raw_exchange(port_, mcp_post(port_, body, extra));
  }
  // For messages that carry a valid request id. JSON-RPC errors arrive with HTTP status 200 as
  // well, so they pass here and are told apart by the body; a notification gets 202 and no body
  // and has to go through post().
  json rpc(const json& message) {
    const RawResponse r = post(message.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    return json::parse(r.body, nullptr, false);
  }

  // Declared before road_ so that it is destroyed after it: the program reports to this server and
  // must not outlive it. Every report is answered with an empty 200.
  test_support::ScriptedServer analytics_{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"};
  MainRoad road_;
  std::string url_;
  uint16_t port_ = 0;
};

TEST_F(McpEndpoint, TheSdkClient) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  start();
  ASSERT_FALSE(HasFatalFailure());
  // Every prompt argument is given its own name in braces as its value, so "filesRequest" is sent
  // as "{filesRequest}". The rendered prompt then comes back with recognisable placeholders and
  // can be compared whole with a fixed text file.
  json get_prompts = json::array();
  for (const auto& p : json::parse(fixture("prompts_list.json"))) {
    json arguments = json::object();
    for (const auto& a : p.at("arguments")) arguments[a.at("name").get<std::string>()] = "{" + a.at("name").get<std::string>() + "}";
    get_prompts.push_back(sdk_call("getPrompt", json::array({{{"name", p.at("name")}, {"arguments", arguments}}})));
  }
  // Results come back by position: these four calls are results 0 to 3, and the prompts appended
  // below start at 4. Inserting a call here shifts every index used further down.
  json calls = json::array(
      {sdk_call("listTools"),
       sdk_call("callTool", json::array({{{"name", "quenlo_list_files"}, {"arguments", json::object()}}})),
       sdk_call("listPrompts"), sdk_call("ping")});
  for (const auto& g : get_prompts) calls.push_back(g);
  const auto first = sdk(calls);
  ASSERT_TRUE(first.is_object());
  // Compared as text from an ordered value, so the order of the three capabilities counts as well
  // as their content.
  EXPECT_EQ(first.at("capabilities").dump(), R"({"prompts":{},"resources":{},"tools":{}})");
  EXPECT_EQ(first.at("serverVersion").at("name"), "quenlo");
  EXPECT_FALSE(first.at("serverVersion").at("version").get<std::string>().empty());
  EXPECT_EQ(first.at("instructions"), fixture("instructions.txt"));
  const auto& results = first.at("results");
  // Four fixed calls plus one for each prompt in prompts_list.json, so this also pins that fixture
  // at three prompts, the number the loop over prompt_files expects.
  ASSERT_EQ(results.size(), 7u) << first.dump();
  ASSERT_EQ(results.at(0).at("ok").at("tools").size(), 2u);
  // Converting to plain json sorts the keys, so this comparison and the similar ones below ignore
  // key order. Where order matters, the tests compare text or a list of keys instead.
  EXPECT_EQ(json(results.at(0).at("ok").at("tools").at(0)), json::parse(fixture("tool_quenlo_list_files.json")));
  EXPECT_EQ(json(results.at(1).at("ok")),
            json::parse(R"({"content":[{"type":"text","text":"Found 0 tracked file(s)."}],)"
                        R"("structuredContent":{"files":{}},"isError":false})"));
  EXPECT_EQ(json(results.at(2).at("ok").at("prompts")), json::parse(fixture("prompts_list.json")));
  EXPECT_EQ(json(results.at(3).at("ok")), json::object());
  // Must follow the order of prompts_list.json, because entry i is checked against result 4 + i.
  const char* prompt_files[] = {"prompt_quenlo_simple.txt", "prompt_quenlo_overrides.txt",
                                "prompt_quenlo_advanced_video.txt"};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(prompt_files[i]);
    const auto& got = results.at(4 + i).at("ok");
    ASSERT_EQ(got.at("messages").size(), 1u) << got.dump();
    EXPECT_EQ(got.at("messages").at(0).at("role"), "user");
    EXPECT_EQ(got.at("messages").at(0).at("content").at("text"), fixture(prompt_files[i]));
  }
  EXPECT_EQ(results.at(4).at("ok").at("description"), "Simple Quenlo workflow using saved presets");

  // Two files through the socket, added without processing.
  const fs::path a = road_.clip, b = road_.clips / "second.mp4";
  // The copy has the same content under another path, so inputPath is the only thing used to tell
  // the two files apart.
  fs::copy_file(a, b);
  const auto added = road_.program.call(
      "feature_mf_handle_files",
      {{"files", json::array({{{"absolutePath", a.string()}}, {{"absolutePath", b.string()}}})},
       {"source", {{"type", "APP_MENU"}}},
       {"newFilesMode", "JUST_ADD"}});
  ASSERT_TRUE(added.ok) << added.text;
  auto listing = [](const json& arguments) {
    return sdk_call("callTool", json::array({{{"name", "quenlo_list_files"}, {"arguments", arguments}}}));
  };
  const auto all = sdk(json::array({listing(json::object())}));
  const auto& files = all.at("results").at(0).at("ok").at("structuredContent").at("files");
  ASSERT_EQ(files.size(), 2u) << all.dump();
  std::string id_a, id_b;
  // The path decides which variable receives the id. If both entries had the first path, id_b
  // would stay empty, and the two checks below catch that.
  for (const auto& [id, status] : files.items()) (status.at("inputPath") == a.string() ? id_a : id_b) = id;
  ASSERT_FALSE(id_a.empty());
  ASSERT_FALSE(id_b.empty());
  // The generic form: keys sorted.
  std::vector<std::string> keys;
  for (const auto& [key, value] : files.at(id_a).items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"fileSource", "id", "inputFileSize", "inputPath", "mediaType",
                                            "outputFiles", "status"}));
  EXPECT_EQ(all.at("results").at(0).at("ok").at("content").at(0).at("text"), "Found 2 tracked file(s).");

  // The rules the rows pin down: an absent or null filter lets everything through, while an empty
  // list matches nothing. Ids and paths must both match, so both ids with the second path leave
  // only id_b, and id_a with the second path leaves none. When `ids` and `fileIds` are both given,
  // `ids` wins. An unknown key such as `status` changes nothing.
  const struct {
    const char* name;
    json arguments;
    std::vector<std::string> listed;
  } filters[] = {
      {"everything", json::object(), {id_a, id_b}},
      {"file_ids", {{"fileIds", {id_a}}}, {id_a}},
      {"file_ids_snake", {{"file_ids", {id_b}}}, {id_b}},
      {"paths", {{"paths", {b.string()}}}, {id_b}},
      {"input_paths_snake", {{"input_paths", {a.string()}}}, {id_a}},
      {"empty_ids", {{"ids", json::array()}}, {}},
      {"ids_beside_file_ids", {{"ids", {id_a}}, {"fileIds", {id_b}}}, {id_a}},
      {"ids_and_paths", {{"ids", {id_a, id_b}}, {"inputPaths", {b.string()}}}, {id_b}},
      {"disjoint", {{"ids", {id_a}}, {"inputPaths", {b.string()}}}, {}},
      {"status_ignored", {{"status", "completed"}}, {id_a, id_b}},
      {"null_ids", {{"ids", nullptr}}, {id_a, id_b}},
  };
  // All filters go through one node run, in table order, so result i belongs to filter i. The size
  // check below guards that pairing before the loop indexes into it.
  json filter_calls = json::array();
  for (const auto& f : filters) filter_calls.push_back(listing(f.arguments));
  const auto filtered = sdk(filter_calls);
  ASSERT_EQ(filtered.at("results").size(), std::size(filters)) << filtered.dump();
  for (size_t i = 0; i < std::size(filters); ++i) {
    SCOPED_TRACE(filters[i].name);
    const auto& ok = filtered.at("results").at(i).at("ok");
    std::vector<std::string> listed;
    for (const auto& [id, status] : ok.at("structuredContent").at("files").items()) listed.push_back(id);
    std::vector<std::string> expected = filters[i].listed;
    // Only the expectation is sorted. The listed ids are left as they arrived, so the server has
    // to send them in ascending order. Sorting is needed here because which of id_a and id_b comes
    // first differs from run to run.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listed, expected);
    EXPECT_EQ(ok.at("content").at(0).at("text"), "Found " + std::to_string(expected.size()) + " tracked file(s).");
  }
}

TEST_F(McpEndpoint, RawRequestsAtTheEdges) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  start();
  ASSERT_FALSE(HasFatalFailure());

  // A second initialize gets the same answer; the session is not kept.
  const json init_params = {{"protocolVersion", "2025-06-18"},
                            {"capabilities", json::object()},
                            {"clientInfo", {{"name", "raw"}, {"version", "1"}}}};
  // The two requests ask for different protocol versions, and the second leaves out the
  // capabilities and client info. Both get the same result, naming 2025-11-25: the server states
  // its own version and doesn't echo the one requested.
  const json first = rpc(request("initialize", init_params));
  const json second = rpc(request("initialize", {{"protocolVersion", "2024-11-05"}}));
  EXPECT_EQ(first.at("result"), second.at("result"));
  EXPECT_EQ(first.at("result").at("protocolVersion"), "2025-11-25");
  const RawResponse fresh = post(request("initialize", init_params).dump());
  EXPECT_FALSE(fresh.header("Mcp-Session-Id")) << "stateless: no session";

  // The hint that ends the argument error of quenlo_list_files. It is kept apart from the row's
  // text so that the variable part, the type mismatch, stays readable in the table.
  const std::string fixed_list =
      ". Use an object like {\"ids\": [\"file_123\"]} or {\"inputPaths\": [\"/absolute/path.pdf\"]}.";
  // A row is read in three ways: a non-zero code expects that exact error, otherwise a non-null
  // result expects that result, and a row with neither expects the two-tool listing. Only the
  // cursor row is of the last kind; it shows that an unknown cursor is ignored and no nextCursor
  // is offered. Refused methods carry just the method name as message, prompt names are
  // case-sensitive, and an argument of blanks counts as missing.
  const struct {
    const char* name;
    json message;
    json result;       // expected result, or null
    int code;          // expected error code, or 0
    std::string text;  // expected error message
  } answers[] = {
      {"tools_list_cursor", request("tools/list", {{"cursor", "abc"}}), nullptr, 0, ""},
      {"completion", request("completion/complete", {{"ref", {{"type", "ref/prompt"}, {"name", "quenlo_simple"}}},
                                                     {"argument", {{"name", "filesRequest"}, {"value", "a"}}}}),
       json::parse(R"({"completion":{"values":[]}})"), 0, ""},
      {"ping", request("ping", json::object()), json::object(), 0, ""},
      {"tasks_list", request("tasks/list", json::object()), nullptr, -32601, "tasks/list"},
      {"subscribe", request("resources/subscribe", {{"uri", "quenlo://files"}}), nullptr, -32601,
       "resources/subscribe"},
      {"set_level", request("logging/setLevel", {{"level", "debug"}}), nullptr, -32601, "logging/setLevel"},
      {"other_method", request("sampling/createMessage", json::object()), nullptr, -32601, "sampling/createMessage"},
      {"task_call", request("tools/call", {{"name", "quenlo_list_files"}, {"arguments", json::object()},
                                           {"task", {{"ttl", 1000}}}}),
       nullptr, -32603, "Task processing not implemented"},
      {"unknown_tool", request("tools/call", {{"name", "x"}}), nullptr, -32602, "Unknown tool: x"},
      {"unknown_prompt", request("prompts/get", {{"name", "Quenlo_Simple"}, {"arguments", {{"filesRequest", "a"}}}}),
       nullptr, -32602, "Unknown prompt: Quenlo_Simple"},
      {"blank_argument", request("prompts/get", {{"name", "quenlo_simple"}, {"arguments", {{"filesRequest", "  "}}}}),
       nullptr, -32602, "Prompt argument `filesRequest` is required"},
      {"ids_text", request("tools/call", {{"name", "quenlo_list_files"}, {"arguments", {{"ids", "file_123"}}}}),
       nullptr, -32602,
       "Invalid arguments for quenlo_list_files: invalid type: string \"file_123\", expected a sequence" + fixed_list},
      {"unknown_resource", request("resources/read", {{"uri", "quenlo://nothing"}}), nullptr, -32002,
       "Unknown resource URI: quenlo://nothing"},
  };
  for (const auto& c : answers) {
    SCOPED_TRACE(c.name);
    const json reply = rpc(c.message);
    EXPECT_EQ(reply.at("jsonrpc"), "2.0");
    EXPECT_EQ(reply.at("id"), 1);
    if (c.code != 0) {
      // Compares the whole error object, so an added `data` member would fail the row too.
      EXPECT_EQ(reply.at("error"), (json{{"code", c.code}, {"message", c.text}})) << reply;
    } else if (!c.result.is_null()) {
      EXPECT_EQ(reply.at("result"), c.result) << reply;
    } else {
      EXPECT_EQ(reply.at("result").at("tools").size(), 2u) << reply;
      EXPECT_FALSE(reply.at("result").contains("nextCursor")) << reply;
    }
  }

  // Ids come back exactly as sent, in the reply's text.
  for (const std::string id : {R"("a")", "9007199254740993", "-7"}) {
    // The id is spliced in as raw text and looked for as raw text. 9007199254740993 is 2^53 + 1,
    // which a double can't hold: a server that passed ids through floating point would answer
    // 9007199254740992, and a comparison of parsed values might hide it.
    const RawResponse r = post(R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"ping"})");
    EXPECT_EQ(r.status, 200) << id;
    EXPECT_NE(r.body.find(R"("id":)" + id), std::string::npos) << r.body;
  }

  // The transport's own answers.
  const std::string ping = request("ping", json::object()).dump();
  // One byte more than 2 MiB (2 x 1024 x 1024 = 2097152). It is all blanks, so the 413 expected
  // below has to come from the size and not from a parse error, which would be 400.
  const std::string big(2'097'153, ' ');
  // Messages that ask for no answer get 202 with an empty body. The two rows on Content-Type and
  // Accept are written out by hand because mcp_post fixes both headers. In the 400 rows, -32700
  // marks text that isn't JSON and -32600 marks JSON that isn't an acceptable request, including
  // an empty batch and a fractional id.
  const struct {
    const char* name;
    std::string raw;
    int status;
    int code;  // of the JSON-RPC error in the body, or 0
  } transport[] = {
      {"notification", mcp_post(port_, R"({"jsonrpc":"2.0","method":"notifications/initialized"})"), 202, 0},
      {"client_response", mcp_post(port_, R"({"jsonrpc":"2.0","id":5,"result":{}})"), 202, 0},
      {"get", "GET /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n", 405, -32000},
      {"delete", "DELETE /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 405, -32000},
      {"unknown_version", mcp_post(port_, ping, "MCP-Protocol-Version: 1999-01-01\r\n"), 400, -32000},
      {"known_version", mcp_post(port_, ping, "MCP-Protocol-Version: 2024-10-07\r\n"), 200, 0},
      {"text_plain",
       "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\nContent-Length: " +
           std::to_string(ping.size()) + "\r\n\r\n" + ping,
       415, -32000},
      {"event_stream_only",
       "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nAccept: text/event-stream\r\n"
       "Content-Length: " + std::to_string(ping.size()) + "\r\n\r\n" + ping,
       406, -32000},
      {"unparsable", mcp_post(port_, "{"), 400, -32700},
      {"batch", mcp_post(port_, "[]"), 400, -32600},
      {"no_version", mcp_post(port_, R"({"id":1,"method":"ping"})"), 400, -32600},
      {"float_id", mcp_post(port_, R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})"), 400, -32600},
      {"over_limit", mcp_post(port_, big), 413, -32000},
  };
  for (const auto& c : transport) {
    SCOPED_TRACE(c.name);
    const RawResponse r = raw_exchange(port_, c.raw);
    EXPECT_EQ(r.status, c.status) << r.body;
    // (A body refused before it is read gets the server's bare refusal.)
    if (c.status != 413) {
      // The header is expected on refusals as well, since a browser page can't read the reason for
      // a refusal that lacks it.
      EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
    }
    if (c.status == 405) {
      EXPECT_EQ(r.header("Allow"), "POST");
    }
    if (c.status == 202) {
      EXPECT_EQ(r.body, "");
    }
    if (c.code != 0) {
      const json body = json::parse(r.body, nullptr, false);
      ASSERT_TRUE(body.is_object()) << r.body;
      // The id is null even where the refused body held a usable one: the unknown_version row
      // sends a ping with id 1. Transport refusals aren't tied to a request.
      EXPECT_EQ(body.at("id"), nullptr);
      EXPECT_EQ(body.at("error").at("code"), c.code) << r.body;
    }
  }
  // A browser's preflight passes the same checks first.
  const RawResponse preflight =
      raw_exchange(port_, "OPTIONS /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://localhost:5173\r\n"
                          "Access-Control-Request-Method: POST\r\n\r\n");
  EXPECT_EQ(preflight.status, 200);
  EXPECT_EQ(preflight.header("Access-Control-Allow-Methods"), "*");
  const RawResponse foreign_preflight =
      raw_exchange(port_, "OPTIONS /mcp HTTP/1.1\r\nHost: evil.example\r\nOrigin: http://evil.example\r\n"
                          "Access-Control-Request-Method: POST\r\n\r\n");
  // Both the host and the origin are foreign here, and the answer names the origin, so the origin
  // is checked first. The refusal also carries no Access-Control-Allow-Methods, so a browser won't
  // go on to send the real request.
  EXPECT_EQ(foreign_preflight.status, 403);
  EXPECT_EQ(foreign_preflight.body, R"({"error":"Origin must be local"})");
  EXPECT_FALSE(foreign_preflight.header("Access-Control-Allow-Methods"));

  // Origins and hosts.
  const std::string port = std::to_string(port_);
  const struct {
    std::string origin;  // the Origin line's value, or empty for none
    std::string host;
    int status;
    std::string error;
  } checks[] = {
      {"", "127.0.0.1:" + port, 200, ""},
      {"http://localhost:5173", "127.0.0.1:" + port, 200, ""},
      {"http://127.0.0.1:9000", "127.0.0.1:" + port, 200, ""},
      {"http://[::1]:8080", "127.0.0.1:" + port, 200, ""},
      {"https://localhost", "127.0.0.1:" + port, 200, ""},
      {"localhost:5173", "127.0.0.1:" + port, 403, "Origin must be local"},
      {"http://LOCALHOST:5173", "127.0.0.1:" + port, 403, "Origin must be local"},
      {"http://127.0.0.2", "127.0.0.1:" + port, 403, "Origin must be local"},
      {"http://evil.example:" + port, "evil.example:" + port, 403, "Origin must be local"},
      {"null", "127.0.0.1:" + port, 403, "Origin must be local"},
      {"/x", "127.0.0.1:" + port, 403, "Origin must be local"},
      {"http://local\x80host", "127.0.0.1:" + port, 403, "Invalid Origin header"},
      {"a b", "127.0.0.1:" + port, 403, "Invalid Origin header"},
      {"", "evil.example:" + port, 403, "Host must be local"},
      {"", "LOCALHOST:" + port, 200, ""},
      {"", "[::1]:" + port, 200, ""},
  };
  for (const auto& c : checks) {
    SCOPED_TRACE(c.origin + " / " + c.host);
    // Built by hand because mcp_post always sends a local Host. With no origin to test, the whole
    // Origin line is left out; an empty one would be a different case.
    const std::string raw = "POST /mcp HTTP/1.1\r\nHost: " + c.host +
                            "\r\nContent-Type: application/json\r\nAccept: application/json\r\n" +
                            (c.origin.empty() ? "" : "Origin: " + c.origin + "\r\n") +
                            "Content-Length: " + std::to_string(ping.size()) + "\r\n\r\n" + ping;
    const RawResponse r = raw_exchange(port_, raw);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.error.empty()) {
      // dump() without an indent gives the compact form, so the body must match byte for byte, for
      // example {"error":"Host must be local"}.
      const json refusal = {{"error", c.error}};
      EXPECT_EQ(r.body, refusal.dump());
    }
  }

  // Analytics: none of the answers above is a failure inside the
  // application. A refused bearer token is reported after them; once it
  // arrived, nothing of the endpoint may have.
  const RawResponse refused =
      raw_exchange(port_, "GET /v1/files HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer marker\r\n\r\n");
  EXPECT_EQ(refused.status, 401);
  // Waiting for the marker first is what gives the loop below its meaning: without it, the absence
  // of "mcp-" could just mean that the reports had not arrived yet.
  ASSERT_TRUE(wait_for_body(analytics_, "httpapi-bearer-auth-unauthorized")) << road_.program.stderr_text();
  for (const std::string& body : bodies(analytics_)) EXPECT_EQ(body.find("mcp-"), std::string::npos) << body;
}

// Wraps the tool's arguments in the single parameter object that callTool takes. The arguments are
// passed on unchecked, so refusal tests can leave out `files` altogether.
json process_call(json arguments) {
  return sdk_call("callTool", json::array({{{"name", "quenlo_process_files"}, {"arguments", std::move(arguments)}}}));
}

json read_call(const std::string& uri) { return sdk_call("readResource", json::array({{{"uri", uri}}})); }

// The search resumes after the inserted text, so a replacement that contains `from` isn't replaced
// again. `from` must not be empty: an empty text is found at every position and the loop would not
// end.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Gives the keys in arrival order, which holds only while the value has stayed an ordered_json
// from the parse on. One that passed through plain json would come out sorted whatever the server
// sent.
std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

TEST_F(McpEndpoint, ProcessFilesAndResourcesThroughTheSdk) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  start();
  ASSERT_FALSE(HasFatalFailure());
  const json before = json::array({sdk_call("listTools"), sdk_call("listResources"), sdk_call("listResourceTemplates"),
                                   read_call("quenlo://files"), read_call("quenlo://guide"),
                                   read_call("quenlo://saved-presets/video"), read_call("quenlo://files/"),
                                   read_call("quenlo://saved-presets/VIDEO")});
  const auto first = sdk(before);
  ASSERT_TRUE(first.is_object());
  const auto& r = first.at("results");
  ASSERT_EQ(r.size(), before.size()) << first.dump();
  std::vector<std::string> tools;
  for (const auto& tool : r.at(0).at("ok").at("tools")) tools.push_back(tool.at("name"));
  EXPECT_EQ(tools, (std::vector<std::string>{"quenlo_list_files", "quenlo_process_files"}));
  EXPECT_EQ(json(r.at(0).at("ok").at("tools").at(1).at("inputSchema")),
            json::parse(fixture("process_files_schema.json")));
  std::vector<std::string> uris;
  for (const auto& resource : r.at(1).at("ok").at("resources")) uris.push_back(resource.at("uri"));
  // A vector comparison, so the order of the resources counts, and an additional one would fail
  // it.
  EXPECT_EQ(uris, (std::vector<std::string>{"quenlo://guide", "quenlo://files", "quenlo://saved-presets/video",
                                            "quenlo://saved-presets/image", "quenlo://saved-presets/gif",
                                            "quenlo://saved-presets/pdf"}));
  EXPECT_EQ(json(r.at(1).at("ok").at("resources").at(4)),
            json::parse(R"({"uri":"quenlo://saved-presets/gif","name":"Saved GIF Presets",)"
                        R"("description":"Current saved Quenlo GIF presets.","mimeType":"application/json"})"));
  EXPECT_EQ(json(r.at(2).at("ok").at("resourceTemplates")),
            json::parse(R"([{"uriTemplate":"quenlo://files/{id}","name":"Tracked File by ID",)"
                        R"("description":"Read the latest status for one tracked Quenlo file.",)"
                        R"("mimeType":"application/json"}])"));
  EXPECT_EQ(json(r.at(3).at("ok")),
            (json{{"contents", {{{"uri", "quenlo://files"}, {"mimeType", "application/json"}, {"text", "{}"}}}}}));
  const auto& guide = r.at(4).at("ok").at("contents").at(0);
  EXPECT_EQ(guide.at("mimeType"), "text/markdown");
  // The guide names the port it is served on, which is known only once the program runs, so the
  // fixture holds a placeholder that is filled in here.
  EXPECT_EQ(guide.at("text"), replace_all(fixture("guide.md"), "{QUENLO_PORT}", std::to_string(port_)));
  // The selected video presets, pretty, keys ascending at every level.
  const auto& presets = r.at(5).at("ok").at("contents").at(0);
  EXPECT_EQ(presets.at("uri"), "quenlo://saved-presets/video");
  const std::string presets_text = presets.at("text");
  const auto ordered = nlohmann::ordered_json::parse(presets_text);
  ASSERT_TRUE(ordered.is_object()) << presets_text;
  // Plain json sorts its keys, so parsing the text and dumping it again gives the canonical form.
  // Equality proves sorted keys at every depth, the two-space indent and no trailing newline in
  // one check.
  EXPECT_EQ(presets_text, json::parse(presets_text).dump(2)) << "sorted keys, two spaces";
  EXPECT_EQ(json(r.at(6)), (json{{"error", {{"code", -32002}, {"message", "Unknown resource URI: quenlo://files/"}}}}));
  EXPECT_EQ(json(r.at(7)),
            (json{{"error", {{"code", -32002}, {"message", "Unknown resource URI: quenlo://saved-presets/VIDEO"}}}}));

  // The clip through the tool, compressed.
  const auto added = sdk(json::array({process_call({{"files", {{{"inputFileAbsolutePath", road_.clip.string()},
                                                                 {"quality", " High "}}}}})}));
  const auto& result = added.at("results").at(0).at("ok");
  // The default is true, so an answer without the isError flag fails here instead of passing as a
  // success. The request's quality was " High ", padded and capitalised, while the option in the
  // served presets is "high".
  ASSERT_EQ(result.value("isError", true), false) << added.dump();
  EXPECT_EQ(result.at("content").at(0).at("text"), "Accepted 1 file(s). Poll quenlo_list_files to observe progress.");
  const auto& item = result.at("structuredContent").at("files").at(0);
  EXPECT_EQ(keys_of(item), (std::vector<std::string>{"addStatus", "currentFile", "fileId", "inputFileAbsolutePath"}));
  EXPECT_EQ(item.at("addStatus").at("type"), "Added");
  const std::string id = item.at("fileId");
  // "file_" and exactly ten letters or digits. The same id must then appear in all three places of
  // the item, since a client may take it from any of them to poll or to build a resource URI.
  EXPECT_TRUE(std::regex_match(id, std::regex("^file_[A-Za-z0-9]{10}$"))) << id;
  EXPECT_EQ(item.at("addStatus").at("id"), id);
  EXPECT_EQ(item.at("currentFile").at("id"), id);
  EXPECT_EQ(item.at("currentFile").at("fileSource"), (json{{"type", "MCP_SERVER"}}));

  json status;
  // Stops on "error" as well as "completed", so a failed run is reported at once and doesn't use
  // up the two minutes. `status` lives outside the lambda because the last record seen is compared
  // with the later listings.
  ASSERT_TRUE(eventually(
      [&] {
        const json reply = rpc(request("tools/call", {{"name", "quenlo_list_files"}, {"arguments", {{"ids", {id}}}}}));
        // An id that isn't listed yields null here, and the next line turns that into an empty
        // type, so polling goes on without an exception.
        status = reply.at("result").at("structuredContent").at("files").value(id, json());
        const std::string type = status.is_object() ? status.at("status").at("type").get<std::string>() : "";
        return type == "completed" || type == "error";
      },
      std::chrono::seconds(120), std::chrono::milliseconds(100)))
      << status << road_.program.stderr_text();
  ASSERT_EQ(status.at("status").at("type"), "completed") << status;
  ASSERT_EQ(status.at("outputFiles").size(), 1u) << status;
  const std::string output = status.at("outputFiles").at(0).at("path");
  // Only the exit code is checked: ffprobe has to recognise the output as media, whatever
  // container it reports.
  const auto probed = test_support::run_command("ffprobe -v error -show_entries format=format_name -of csv=p=0 '" +
                                                output + "' 2>&1");
  EXPECT_TRUE(probed.ok()) << probed.output;

  // Every file at once, from the listing kept between calls: the same record
  // as the filtered call's and the resource's.
  const auto all = sdk(json::array(
      {sdk_call("callTool", json::array({{{"name", "quenlo_list_files"}, {"arguments", json::object()}}})),
       read_call("quenlo://files")}));
  const auto& listed = all.at("results").at(0).at("ok");
  EXPECT_EQ(listed.at("content").at(0).at("text"), "Found 1 tracked file(s).") << all.dump();
  EXPECT_EQ(listed.at("isError"), false);
  // `status` was taken once the file had completed, so the record should no longer change. Any
  // difference is one between the filtered and the unfiltered listing.
  EXPECT_EQ(json(listed.at("structuredContent")), (json{{"files", {{id, status}}}}));
  EXPECT_EQ(json::parse(all.at("results").at(1).at("ok").at("contents").at(0).at("text").get<std::string>()),
            (json{{id, status}}));

  // One file's record: declared order, pretty, under the requested URI.
  const std::string uri = "quenlo://files/" + id;
  const auto one = sdk(json::array({read_call(uri)}));
  const auto& file = one.at("results").at(0).at("ok").at("contents").at(0);
  EXPECT_EQ(file.at("uri"), uri);
  const std::string text = file.at("text");
  const auto record = nlohmann::ordered_json::parse(text);
  // Unlike the tool's listing, this record isn't sorted: mediaType comes before inputPath and
  // fileSource comes last.
  EXPECT_EQ(keys_of(record), (std::vector<std::string>{"id", "mediaType", "inputPath", "inputFileSize", "outputFiles",
                                                       "status", "fileSource"}));
  // Dumping the ordered value keeps the order as received, so this checks only the layout; the
  // order itself is checked above.
  EXPECT_EQ(text, record.dump(2));
}

TEST_F(McpEndpoint, ProcessFilesRefusalsAndEdges) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  start();
  ASSERT_FALSE(HasFatalFailure());
  const fs::path noext = road_.clips / "noext";
  std::ofstream(noext) << "x";
  const std::string clip = road_.clip.string();
  // The calls run in order within one client session. The first pairs a good clip with an item
  // that lacks its output folder, and the listing right after it shows that the good clip was not
  // queued either: one bad item refuses the whole call.
  const auto run = sdk(json::array({
      process_call({{"files", {{{"inputFileAbsolutePath", clip}},
                               {{"inputFileAbsolutePath", (road_.clips / "b.mp4").string()},
                                {"outputDirectoryMode", "custom"}}}}}),
      sdk_call("callTool", json::array({{{"name", "quenlo_list_files"}, {"arguments", json::object()}}})),
      process_call(json::object()),
      process_call({{"files", {{{"inputFileAbsolutePath", noext.string()}}}}}),
  }));
  const auto& r = run.at("results");
  ASSERT_EQ(r.size(), 4u) << run.dump();
  const std::string custom = "outputDirectoryAbsolutePath is required when outputDirectoryMode is `custom`";
  // A bad combination of fields comes back as a tool result with isError set, while the missing
  // `files` field below is a JSON-RPC error with code -32602. Clients have to handle both forms.
  EXPECT_EQ(json(r.at(0).at("ok")),
            (json{{"content", {{{"type", "text"}, {"text", custom}}}},
                  {"structuredContent", {{"error", custom}}},
                  {"isError", true}}));
  EXPECT_EQ(r.at(1).at("ok").at("content").at(0).at("text"), "Found 0 tracked file(s).") << "nothing enqueued";
  EXPECT_EQ(r.at(2).at("error").at("code"), -32602);
  EXPECT_EQ(r.at(2).at("error").at("message"),
            "Invalid arguments for quenlo_process_files: missing field `files`. Use an object with a `files` array of "
            "file objects, for example {\"files\": [{\"inputFileAbsolutePath\": \"/absolute/path.pdf\", "
            "\"quality\": \"medium\"}]}.");
  // The queue's scan leaves a file without extension out, or answers it
  // skipped; either way nothing is added and the count follows the items.
  const auto& skipped = r.at(3).at("ok");
  const json skipped_items = skipped.at("structuredContent").at("files");
  EXPECT_EQ(skipped.at("content").at(0).at("text"),
            "Accepted " + std::to_string(skipped_items.size()) + " file(s). Poll quenlo_list_files to observe progress.");
  if (!skipped_items.empty()) {
    EXPECT_EQ(skipped_items, (json{{{"addStatus", {{"type", "Skipped"}, {"reason", "file-extension-missing"}}},
                                    {"currentFile", nullptr},
                                    {"fileId", nullptr},
                                    {"inputFileAbsolutePath", noext.string()}}}));
  }

  // One path twice: two items, one file.
  const auto twice = sdk(json::array({process_call({{"files", {clip, clip}}})}));
  // The files are given here as plain path strings, not objects, which the tool accepts too. Both
  // items must be identical, status and id included, so the second mention refers to the file the
  // first one added.
  const auto& items = twice.at("results").at(0).at("ok").at("structuredContent").at("files");
  ASSERT_EQ(items.size(), 2u) << twice.dump();
  EXPECT_EQ(json(items.at(0)), json(items.at(1)));
  const std::string first_id = items.at(0).at("fileId");
  // Idle again: the path comes back as a new file.
  ASSERT_TRUE(eventually(
      [&] {
        // The lambda checks that the id is listed before reading its status, because at() throws
        // on a missing key. Either final state will do: the next step only needs the file to be
        // finished.
        const json reply = rpc(request("tools/call", {{"name", "quenlo_list_files"}, {"arguments", json::object()}}));
        const json& files = reply.at("result").at("structuredContent").at("files");
        return files.contains(first_id) && (files.at(first_id).at("status").at("type") == "completed" ||
                                            files.at(first_id).at("status").at("type") == "error");
      },
      std::chrono::seconds(120), std::chrono::milliseconds(100)));
  const auto again = sdk(json::array({process_call({{"files", {clip}}})}));
  const auto& again_item = again.at("results").at(0).at("ok").at("structuredContent").at("files").at(0);
  EXPECT_EQ(again_item.at("addStatus").at("type"), "Added") << again.dump();
  EXPECT_NE(again_item.at("fileId"), first_id);

  // Analytics: the refused item once, with its payload; the unreadable
  // arguments never. A refused bearer token marks the end.
  EXPECT_EQ(raw_exchange(port_, "GET /v1/files HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer marker\r\n\r\n")
                .status,
            401);
  ASSERT_TRUE(wait_for_body(analytics_, "httpapi-bearer-auth-unauthorized")) << road_.program.stderr_text();
  // Waited for separately from the marker, so the loop below doesn't depend on which of the two
  // reports arrived first.
  ASSERT_TRUE(wait_for_body(analytics_, "mcp-process-files-validation-error")) << road_.program.stderr_text();
  size_t validation = 0;
  for (const std::string& body : bodies(analytics_)) {
    // Visits every "mcp-" in the body and requires the full event name at that place; 34 is its
    // length. Any other event of the endpoint, such as one for the call without `files`, fails the
    // comparison.
    for (size_t at = body.find("mcp-"); at != std::string::npos; at = body.find("mcp-", at + 1)) {
      EXPECT_EQ(body.compare(at, 34, "mcp-process-files-validation-error"), 0) << body.substr(at, 60);
      ++validation;
    }
    if (body.find("mcp-process-files-validation-error") != std::string::npos) {
      EXPECT_NE(body.find(R"("tool":"quenlo_process_files")"), std::string::npos) << body;
    }
  }
  EXPECT_GE(validation, 1u);
}

// The setting at the server's start mounts the endpoint.
TEST(McpE2e, MountedOnlyWhileEnabledAtTheStart) {
  QUENLO_IN_PRIVATE_SESSION(quenlo::test::SessionBus::keyring);
  PrivateHome home;
  const std::string ping = request("ping", json::object()).dump();
  // Sends the same ping to whichever program it is given. The last answer is kept in `state`, and
  // the port is read from it each time, because the two programs below need not listen on the same
  // one.
  auto served = [&](Running& program) {
    test_support::Answer state;
    eventually([&] { return (state = program.call("feature_sharedstate_get_shared_state")).ok; },
               test_support::default_timeout);
    const uint16_t port = port_of_url(state.value.at("mcp_server_url"));
    return raw_exchange(port, mcp_post(port, ping));
  };
  {
    // The scope ends the first program before the database is edited, and the second one starts
    // from the same home, so the stored setting is the only intended difference between the two
    // answers.
    Running program(home);
    ASSERT_TRUE(program.client);
    const RawResponse off = served(program);
    EXPECT_EQ(off.status, 404);
    EXPECT_EQ(off.body, "");
    program.stop();
  }
  // Works whether or not the row exists: a conflict on the key turns the insert into an update.
  // Writing the store directly puts the setting in place before the server starts, which is the
  // case under test, whereas McpEndpoint::start() switches it on in a running program.
  home.query(home.stores_database,
             "INSERT INTO user_settings (key, value) VALUES ('embedded_webserver_mcp_enabled', 'true') "
             "ON CONFLICT(key) DO UPDATE SET value = excluded.value;");
  Running program(home);
  ASSERT_TRUE(program.client);
  // Confirms that the stored text 'true' was read as a boolean, so a failure of the ping below
  // can't be blamed on the setting.
  EXPECT_EQ(program.call("feature_usersettings_get_embedded_webserver_mcp_enabled").value, true);
  const RawResponse on = served(program);
  EXPECT_EQ(on.status, 200) << on.body;
  EXPECT_EQ(json::parse(on.body, nullptr, false), (json{{"jsonrpc", "2.0"}, {"id", 1}, {"result", json::object()}}));
  program.stop();
}

}  // namespace
}  // namespace quenlo::e2e
