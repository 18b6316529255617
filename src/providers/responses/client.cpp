/*
 * Turns a conversation into a streaming request to the OpenAI Responses API. GetRawStream checks
 * the key, lets BuildRequest make the URL, headers and body, and returns what PostStreaming gives,
 * unparsed. BuildRequest moves system text into the instructions and flattens the other messages
 * into one list of input items, where tool calls and results are items of their own, in
 * conversation order. The ID stored by SetPreviousResponseID has to be set before the request is
 * built; it can cut the input down to the tool outputs.
 */
#include "providers/responses/client.h"

#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "platform/log.h"
#include "platform/unicode.h"
#include "providers/common/translators.h"
#include "tools/tool.h"

namespace tolvex::providers {

using stream::ContentBlock;
using stream::Message;
using stream::MessageContent;

namespace {

// Input items, parts, tool entries and actions are plain JSON objects (keys
// written in ascending order).

Json InputTextPart(const std::string& text) { return Json{{"type", "input_text"}, {"text", text}}; }

// Here image_url is a plain string holding a data URL, not the nested object that chat completions
// use.
Json InputImagePart(const std::string& media_type, const std::string& data) {
  return Json{{"type", "input_image"}, {"image_url", DataURL(media_type, data)}, {"detail", "auto"}};
}

// The content of a message item; null when it gives nothing.
Json ConvertContent(const MessageContent& c) {
  // Plain text stays a string. Empty text gives null, which BuildRequest tests for so that it adds
  // no empty message item.
  if (c.IsText()) return c.Text().empty() ? Json() : Json(c.Text());
  Json parts = Json::array();
  if (c.IsBlocks()) {
    for (const ContentBlock& b : c.Blocks()) {
      if (b.type == "text" && !b.text.empty()) {
        parts.push_back(InputTextPart(b.text));
      } else if (b.type == "image" && b.source && !b.source->data.empty()) {
        parts.push_back(InputImagePart(b.source->media_type, b.source->data));
      }
    }
  } else if (c.IsGenericList()) {
    // A generic list is raw JSON with no guaranteed shape, so each level is checked before it is
    // read and elements that don't fit are skipped.
    for (const Json& el : c.GenericValue()) {
      if (!el.is_object()) continue;
      std::string type = json::GetString(el, "type");
      if (type == "text") {
        std::string text = json::GetString(el, "text");
        if (!text.empty()) parts.push_back(InputTextPart(text));
      } else if (type == "image") {
        const Json* src = json::Find(el, "source");
        if (!src || !src->is_object()) continue;
        std::string data = json::GetString(*src, "data");
        if (!data.empty()) parts.push_back(InputImagePart(json::GetString(*src, "media_type"), data));
      }
    }
  }
  // Blocks of other types, such as tool_result, give no part. A list made up only of those ends up
  // null, just like empty text.
  if (parts.empty()) return Json();
  return parts;
}

// The kind of output follows from the content, not from the tool's name. The first image with data
// makes the result a computer_call_output holding that image alone; without one it becomes a
// function_call_output.
Json ConvertToolResult(const ContentBlock& b) {
  if (b.content && b.content->is_array()) {
    for (const Json& el : *b.content) {
      if (!el.is_object() || json::GetString(el, "type") != "image") continue;
      const Json* src = json::Find(el, "source");
      if (!src || !src->is_object()) continue;
      std::string data = json::GetString(*src, "data");
      if (data.empty()) continue;
      return Json{{"type", "computer_call_output"},
                  {"call_id", b.tool_use_id},
                  {"output", Json{{"type", "computer_screenshot"},
                                  {"image_url", DataURL(json::GetString(*src, "media_type"), data)}}}};
    }
  }
  // The output field has to be a string. String content goes out unchanged, other JSON is written
  // out as JSON text, and absent content becomes the text "null".
  std::string output;
  if (b.content && b.content->is_string()) {
    output = b.content->get<std::string>();
  } else {
    output = b.content ? json::Marshal(*b.content) : "null";
  }
  return Json{{"type", "function_call_output"}, {"call_id", b.tool_use_id}, {"output", output}};
}

// Copies the first and second value of a point list into two keys.
void CopyPoint(const Json& input, const char* key, Json& action, const char* xk, const char* yk) {
  // A missing or short list leaves the action without these keys. The values are copied as JSON,
  // so [120, 45] gives x 120 and y 45 with their number types kept.
  const Json* p = json::Find(input, key);
  if (!p || !p->is_array() || p->size() < 2) return;
  action[xk] = (*p)[0];
  action[yk] = (*p)[1];
}

}  // namespace

// Translates the input of a computer tool call into one action object of the Responses API.
// BuildRequest uses it to replay earlier calls from the conversation.
Json ConvertComputerInputToAction(const Json& input) {
  std::string action = json::GetString(input, "action");
  if (action.empty()) {
    // Several actions in one call keep only their list: send the first.
    const Json* list = json::Find(input, "actions");
    // The recursion stops after one level: it is entered only when the first element has a
    // non-empty action of its own, so the nested call skips this branch.
    if (list && list->is_array() && !list->empty() && (*list)[0].is_object() &&
        !json::GetString((*list)[0], "action").empty()) {
      return ConvertComputerInputToAction((*list)[0]);
    }
  }
  Json out = Json::object();
  if (action == "key") {
    out["type"] = "keypress";
    const Json* text = json::Find(input, "text");
    if (text && text->is_string()) {
      Json keys = Json::array();
      std::string s = text->get<std::string>();
      size_t start = 0;
      // Splits a key combination at each plus sign and trims the pieces: "ctrl + shift+t" gives
      // "ctrl", "shift", "t". The last piece is added before the break, so text without a plus
      // sign gives a single key.
      while (true) {
        size_t pos = s.find('+', start);
        keys.push_back(unicode::TrimSpace(
            std::string_view(s).substr(start, pos == std::string::npos ? std::string::npos : pos - start)));
        if (pos == std::string::npos) break;
        start = pos + 1;
      }
      out["keys"] = std::move(keys);
    }
  } else if (action == "type") {
    out["type"] = "type";
    const Json* text = json::Find(input, "text");
    if (text && text->is_string()) out["text"] = *text;
  } else if (action == "wait" || action == "screenshot") {
    out["type"] = action;
  } else if (action == "click" || action == "left_click" || action == "right_click" || action == "middle_click") {
    out["type"] = "click";
    // Both "click" and "left_click" end up as the left button.
    out["button"] = action == "right_click" ? "right" : action == "middle_click" ? "middle" : "left";
    CopyPoint(input, "coordinate", out, "x", "y");
  } else if (action == "double_click") {
    out["type"] = "double_click";
    CopyPoint(input, "coordinate", out, "x", "y");
  } else if (action == "mouse_move") {
    out["type"] = "move";
    CopyPoint(input, "coordinate", out, "x", "y");
  } else if (action == "scroll") {
    out["type"] = "scroll";
    CopyPoint(input, "coordinate", out, "x", "y");
    double amount = json::GetNumber(input, "scroll_amount", 0);
    // A missing amount reads as 0 too, so both cases scroll by 100.
    if (amount == 0) amount = 100;
    // A whole amount is sent as an integer: 3.0 becomes 3, while 2.5 stays a fraction. The negated
    // value below keeps the same number kind.
    Json a =
        amount == static_cast<double>(static_cast<int64_t>(amount)) ? Json(static_cast<int64_t>(amount)) : Json(amount);
    Json neg = a.is_number_integer() ? Json(-a.get<int64_t>()) : Json(-a.get<double>());
    std::string dir = json::GetString(input, "scroll_direction");
    // Down and right are positive, up and left negative, and the other axis is set to 0. An amount
    // of 3 with "up" gives scroll_x 0 and scroll_y -3.
    if (dir == "down") {
      out["scroll_x"] = 0;
      out["scroll_y"] = a;
    } else if (dir == "up") {
      out["scroll_x"] = 0;
      out["scroll_y"] = neg;
    } else if (dir == "right") {
      out["scroll_x"] = a;
      out["scroll_y"] = 0;
    } else if (dir == "left") {
      out["scroll_x"] = neg;
      out["scroll_y"] = 0;
    }
  } else if (action == "left_click_drag") {
    out["type"] = "drag";
    CopyPoint(input, "start_coordinate", out, "start_x", "start_y");
    CopyPoint(input, "coordinate", out, "end_x", "end_y");
  } else {
    // An action without a mapping keeps its own name as the type, and none of its other fields are
    // passed on.
    out["type"] = action;
  }
  return out;
}

OpenAIResponsesProvider::OpenAIResponsesProvider(std::string api_key, std::string base_url)
    : api_key_(std::move(api_key)), base_url_(std::move(base_url)) {}

std::shared_ptr<OpenAIResponsesProvider> NewOpenAIResponsesProvider() {
  auto p = std::make_shared<OpenAIResponsesProvider>(ProviderKey("openai"));
  // Logs the length of the key, never the key itself.
  log::Printf("🔍 DEBUG NewOpenAIResponsesProvider: OPENAI_API_KEY length={}, configured={}", p->APIKeyLen(),
              p->IsConfigured());
  return p;
}

// Carries over the key and base URL but not the previous response ID. The registry makes one copy
// per request, so a chain set on one request can't reach another.
std::unique_ptr<OpenAIResponsesProvider> OpenAIResponsesProvider::NewRequestCopy() const {
  return std::make_unique<OpenAIResponsesProvider>(api_key_, base_url_);
}

void OpenAIResponsesProvider::SetPreviousResponseID(const std::string& id) {
  previous_response_id_ = id;
  log::Printf("🔗 OpenAI Responses: previous_response_id set to {}", id);
}

// Builds the whole request without sending it or changing the provider. The input list is first
// made in full from the messages and only then, if chaining applies, reduced to tool outputs.
Result<PreparedRequest> OpenAIResponsesProvider::BuildRequest(const std::vector<Message>& messages,
                                                              const stream::ToolDefinitions& tools,
                                                              const stream::BuiltinTools& builtins) const {
  auto llm = config::GetConfig().LLMSnapshot();

  // One map serves both the tool definitions and the past calls below, so the history names a tool
  // the same way as its definition does.
  const stream::ToolNameMap names = MapToolNames(tools);
  OrderedJson tool_list = OrderedJson::array();
  for (const auto& b : builtins) {
    // Only computer tools are passed on from the built-in ones; other types are left out of the
    // request.
    if (b.type != "computer") continue;
    int64_t w = ComputerDisplayWidth(b.display_width_px);
    int64_t h = ComputerDisplayHeight(b.display_height_px);
    tool_list.push_back(OrderedJson(
        Json{{"type", "computer"}, {"display_width", w}, {"display_height", h}, {"environment", "browser"}}));
  }
  for (const auto& def : tools) {
    tool_list.push_back(OrderedJson(Json{{"type", "function"},
                                         {"name", names.Wire(def.name)},
                                         {"description", def.description},
                                         {"parameters", tools::SchemaOf(def)}}));
  }

  std::string instructions;
  Json input = Json::array();
  for (const Message& m : messages) {
    // System text never becomes an input item; it travels in the separate instructions field.
    if (m.role == "system") {
      if (m.content.IsText()) {
        instructions = m.content.Text();
      } else if (m.content.IsBlocks()) {
        for (const ContentBlock& b : m.content.Blocks()) {
          if (b.type == "text") instructions += b.text;
        }
      }
    } else if (m.role == "user") {
      // Stays true only if no block is anything but a tool result, and then no user message item
      // is added. For a tool result followed by the text "go on", the output item is pushed first,
      // then a message with just the text, since ConvertContent ignores the result block.
      bool only_results = m.content.IsBlocks();
      if (m.content.IsBlocks()) {
        for (const ContentBlock& b : m.content.Blocks()) {
          if (b.type == "tool_result") {
            input.push_back(ConvertToolResult(b));
          } else {
            only_results = false;
          }
        }
      }
      if (!only_results) {
        Json content = ConvertContent(m.content);
        if (!content.is_null())
          input.push_back(Json{{"type", "message"}, {"role", "user"}, {"content", std::move(content)}});
      }
    } else if (m.role == "assistant") {
      bool has_tool_use = false;
      if (m.content.IsBlocks()) {
        for (const ContentBlock& b : m.content.Blocks()) has_tool_use = has_tool_use || b.type == "tool_use";
      }
      if (has_tool_use) {
        // The text in front of a call goes back in front of it, as the
        // assistant's message item.
        std::string text;
        // The explicit clear is needed because a moved-from string has an unspecified value;
        // without it old text could show up again in front of the next call.
        auto flush_text = [&] {
          if (text.empty()) return;
          input.push_back(Json{{"type", "message"}, {"role", "assistant"}, {"content", std::move(text)}});
          text.clear();
        };
        // Keeps text and calls in their order: text "A", call 1, text "B", call 2 become four
        // items in that sequence. Neighbouring text blocks are joined into one message, and blocks
        // of other types are skipped.
        for (const ContentBlock& b : m.content.Blocks()) {
          if (b.type == "text") {
            text += b.text;
            continue;
          }
          if (b.type != "tool_use") continue;
          flush_text();
          if (b.name == "computer") {
            // The call_id must equal the tool_use_id of the later result, since the API pairs a
            // call with its output by it. The action goes in as a list of one, and a call without
            // input is converted from an empty object.
            input.push_back(
                Json{{"type", "computer_call"},
                     {"call_id", b.id},
                     {"actions", Json::array({ConvertComputerInputToAction(b.input ? *b.input : Json::object())})},
                     {"status", "completed"}});
          } else {
            // The arguments field is a string of JSON, not a nested object, hence the marshalling.
            input.push_back(Json{{"type", "function_call"},
                                 {"id", b.id},
                                 {"call_id", b.id},
                                 {"name", WireNameOfCall(names, b.name, kOpenAIToolNames)},
                                 {"arguments", b.input ? json::Marshal(*b.input) : std::string("null")}});
          }
        }
        // Sends the text that follows the last call, which no later call would flush.
        flush_text();
      } else {
        Json content = ConvertContent(m.content);
        if (!content.is_null()) {
          input.push_back(Json{{"type", "message"}, {"role", "assistant"}, {"content", std::move(content)}});
        }
      }
    }
  }

  // Chaining: continue the previous response and send only the tool outputs.
  std::string chained_id;
  if (!previous_response_id_.empty() && !input.empty()) {
    Json outputs = Json::array();
    for (const Json& item : input) {
      // Relies on every item pushed above having a string "type". A new kind of item needs one
      // too, or this read fails.
      std::string t = item["type"].get<std::string>();
      if (t == "function_call_output" || t == "computer_call_output") outputs.push_back(item);
    }
    if (!outputs.empty()) {
      input = std::move(outputs);
      // The ID is used only when the input was reduced. With a user message, a call and its
      // output, only the output is sent and the API takes the rest from the stored response.
      // Without outputs the full input goes out and no ID, so the history isn't given twice.
      chained_id = previous_response_id_;
    }
  }

  OrderedJson body = OrderedJson::object();
  body["model"] = llm->model;
  body["input"] = OrderedJson(input);
  if (!tool_list.empty()) body["tools"] = std::move(tool_list);
  if (!chained_id.empty()) body["previous_response_id"] = chained_id;
  body["stream"] = true;
  // Sent on chained requests as well, because the API doesn't carry instructions over from the
  // previous response.
  if (!instructions.empty()) body["instructions"] = instructions;
  body["reasoning"] = OrderedJson{{"effort", "medium"}};

  PreparedRequest req;
  req.body = json::Marshal(body);
  req.url = base_url_ + "/responses";
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("Authorization", "Bearer " + api_key_);
  return req;
}

Result<stream::RawStream> OpenAIResponsesProvider::GetRawStream(const Context& ctx, std::vector<Message>& messages,
                                                                const stream::ToolDefinitions& tools,
                                                                const stream::BuiltinTools& builtins) {
  log::Printf("🔍 OpenAI Responses GetRawStream: key length={}, messages={}, tools={}, builtin tools={}",
              api_key_.size(), messages.size(), tools.size(), builtins.size());
  // Checked before anything is built, so a missing key gives a clear error instead of a rejected
  // call.
  if (api_key_.empty()) return Error::New("OPENAI_API_KEY not set");
  for (const auto& b : builtins) {
    if (b.type == "computer") {
      log::Printf("🖥️  OpenAI Responses: computer tool {}x{}", ComputerDisplayWidth(b.display_width_px),
                  ComputerDisplayHeight(b.display_height_px));
    }
  }
  auto req = BuildRequest(messages, tools, builtins);
  if (!req.ok()) return Error::Wrap("error preparing request", req.error());
  if (!previous_response_id_.empty()) {
    // Whether chaining took place is known only inside BuildRequest, so the body is searched for
    // the quoted key. Message text that mentions the name in quotes doesn't match, as its quotes
    // are escaped in JSON. The result affects only the log.
    if (req->body.find("\"previous_response_id\"") != std::string::npos) {
      log::Printf("🔗 OpenAI Responses: chaining onto previous_response_id={} with tool outputs only",
                  previous_response_id_);
    } else {
      log::Printf("🔗 OpenAI Responses: no tool outputs to chain onto {}, sending full input", previous_response_id_);
    }
  }
  log::Printf("📤 OpenAI Responses request: {} bytes, model={}, tools={}", req->body.size(),
              config::GetConfig().LLMSnapshot()->model, tools.size());
  // Headers and body are moved out of req here, so the line that logs the body size has to come
  // before this call.
  auto body = PostStreaming(
      ctx, req->url, std::move(req->headers), std::move(req->body),
      ErrorNames{"error calling OpenAI Responses API", "OpenAI Responses API error"},
      [](const http::ClientResponse& r) { log::Printf("📥 OpenAI Responses status: {}", r.status); },
      [](int status, const std::string& body) {
        log::Printf("📥 OpenAI Responses status: {}", status);
        log::Printf("❌ OpenAI Responses API error response: {}", body);
      });
  // The prefix matches the first ErrorNames text above and not the second, which starts
  // differently. Changing that wording means changing this test, or the failure is no longer
  // logged here.
  if (!body.ok() && body.error().message().rfind("error calling", 0) == 0) {
    log::Printf("❌ OpenAI Responses request failed: {}", body.error().message());
  }
  return body;
}

}  // namespace tolvex::providers
