/*
 * Checks how inline base64 media is moved into the file store and brought back.
 * ProcessContentBlocks swaps large media blocks of a message for file references,
 * ExpandFileReferences turns such references into base64 again, and ExtractImagesFromToolResult
 * does the first job for media found anywhere in a tool's JSON. The tests share a pattern: lower
 * min_extract_size to suit the payload, run the call, then compare the result with the stored
 * metadata and the number of rows. Equal bytes share one file, so payloads meant to be distinct
 * are built from different seeds.
 */
#include "fs_test_util.h"

namespace tolvex::filesystem {
namespace {

// Base64 text of exactly n characters (n a multiple of 4).
std::string B64OfLength(size_t n, char seed = 'a') {
  // Three bytes make four characters, so a length divisible by 4 needs no padding: 10240 gives
  // 7680 bytes and again 10240 characters. Other lengths fail the check below: 10 gives 6 bytes
  // and 8 characters.
  std::string b = ids::Base64Encode(Bytes(n / 4 * 3, seed));
  EXPECT_EQ(b.size(), n);
  return b;
}

stream::ContentBlock Media(std::string type, std::string mime, std::string data) {
  stream::ContentBlock b;
  b.type = std::move(type);
  b.source = stream::ContentSource{"base64", std::move(mime), std::move(data), "", ""};
  return b;
}

TEST(ContentBlocks, ThresholdReferenceAndNames) {
  Fixture fx;
  fx.SetURL("https://pub.example");
  fx.Edit([](auto& s) { s.min_extract_size = 10240; });
  std::string small = B64OfLength(10240, 's');
  // The next possible length above the minimum. The limit applies to the encoded text: these 10244
  // characters are only 7683 bytes, which is below 10240, and yet the block is extracted.
  std::string big = B64OfLength(10244, 'b');
  stream::ContentBlock text;
  text.type = "text";
  text.text = "hi";
  std::vector<stream::ContentBlock> in = {text, Media("image", "image/png", small), Media("image", "image/png", big)};
  auto out = fx.fm->ProcessContentBlocks(in, "t1", "", "user_upload");
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].text, "hi");
  EXPECT_EQ(out[1].source->type, "base64");  // exactly the minimum stays inline
  ASSERT_EQ(out[2].source->type, "file");
  EXPECT_TRUE(out[2].source->data.empty());
  EXPECT_EQ(out[2].source->media_type, "image/png");
  std::string id = out[2].source->file_id;
  EXPECT_EQ(out[2].source->url, "https://pub.example/files/" + id + "/download");
  EXPECT_EQ(in[2].source->type, "base64");  // the input is untouched

  auto f = fx.fm->GetMetadata(id);
  ASSERT_TRUE(f.ok());
  std::string bytes;
  ASSERT_TRUE(ids::Base64Decode(big, &bytes));
  // The name comes from the content: the first 12 hex digits of the SHA-256 of the decoded bytes,
  // with an extension that fits the media type.
  EXPECT_EQ(f->filename, ids::Sha256Hex(bytes).substr(0, 12) + ".png");
  EXPECT_EQ(json::Marshal(*f->metadata), R"({"content_type":"image"})");
  EXPECT_EQ(f->source, "user_upload");
  EXPECT_EQ(f->thread_id, "t1");

  // The same image in a second request refers to the same file.
  auto again = fx.fm->ProcessContentBlocks({Media("image", "image/png", big)}, "t2", "", "user_upload");
  EXPECT_EQ(again[0].source->file_id, id);
  EXPECT_EQ(fx.Rows(), 1);
}

TEST(ContentBlocks, FailuresStayInline) {
  Fixture fx;
  fx.Edit([](auto& s) { s.min_extract_size = 8; });
  // Long enough to be tried, but '!' is not in the base64 alphabet, so decoding fails.
  std::string bad = std::string(40, '!');
  std::string video = B64OfLength(40, 'v');
  std::string good = B64OfLength(40, 'g');
  auto out = fx.fm->ProcessContentBlocks(
      {Media("image", "image/png", bad), Media("video", "video/mp4", video), Media("image", "image/png", good)}, "", "",
      "tool_result");
  // One bad block doesn't stop the others: the first two come back as they were, and the third is
  // still stored.
  EXPECT_EQ(out[0].source->data, bad);
  EXPECT_EQ(out[1].source->type, "base64");
  EXPECT_EQ(out[2].source->type, "file");
  EXPECT_EQ(fx.Rows(), 1);
  EXPECT_EQ(fx.fm->StoreBase64Content(video, "video/mp4", "", "", "", "x").error().message(),
            "file type 'video' not allowed (mime: video/mp4)");
  // rfind with position 0 tests for a prefix, leaving the decoder's own detail after the colon
  // open.
  EXPECT_EQ(fx.fm->StoreBase64Content("abc", "image/png", "", "", "", "x")
                .error()
                .message()
                .rfind("invalid base64 data: ", 0),
            0u);

  // With extraction switched off, size no longer matters: 40 characters are well above the minimum
  // of 8 and still stay inline.
  fx.Edit([](auto& s) { s.auto_extract = false; });
  auto off = fx.fm->ProcessContentBlocks({Media("image", "image/png", B64OfLength(40, 'h'))}, "", "", "x");
  EXPECT_EQ(off[0].source->type, "base64");
}

TEST(ContentBlocks, ExpandRoundTripDropAndCache) {
  Fixture fx;
  fx.Edit([](auto& s) { s.min_extract_size = 8; });
  std::string big = B64OfLength(400, 'e');
  auto stored = fx.fm->ProcessContentBlocks({Media("image", "image/png", big)}, "", "", "x");
  std::string id = stored[0].source->file_id;
  stream::ContentBlock ref = stored[0];
  // With the media type cleared, the image/png expected below has to come from the stored file.
  ref.source->media_type = "";
  // A reference without a file id is passed through unchanged, unlike gone, whose id names no
  // stored file and whose block is dropped. That leaves ref and empty_ref, in this order.
  stream::ContentBlock empty_ref;
  empty_ref.type = "image";
  empty_ref.source = stream::ContentSource{"file", "", "", "", ""};
  stream::ContentBlock gone;
  gone.type = "image";
  gone.source = stream::ContentSource{"file", "image/png", "", "", "deadbeefdeadbeef"};

  auto out = fx.fm->ExpandFileReferences({ref, empty_ref, gone});
  ASSERT_EQ(out.size(), 2u);  // the missing file's block is left out
  EXPECT_EQ(out[0].source->type, "base64");
  EXPECT_EQ(out[0].source->data, big);
  EXPECT_EQ(out[0].source->media_type, "image/png");
  EXPECT_TRUE(out[0].source->file_id.empty());
  EXPECT_EQ(out[1].source->type, "file");

  // The encoded form is cached by id and checksum: a second expansion does
  // not read the bytes again (changing them behind the store's back while
  // keeping the checksum shows it) ...
  ASSERT_TRUE(fx.db->Exec("UPDATE files SET data = ? WHERE id = ?", {db::Blob{"other"}, id}).ok());
  EXPECT_EQ(fx.fm->ExpandFileReferences({ref})[0].source->data, big);
  // ... while a different checksum is read and encoded afresh.
  ASSERT_TRUE(fx.db->Exec("UPDATE files SET checksum = 'x' WHERE id = ?", {id}).ok());
  EXPECT_EQ(fx.fm->ExpandFileReferences({ref})[0].source->data, ids::Base64Encode("other"));
  // Deleted files are dropped even when cached.
  ASSERT_FALSE(fx.fm->Delete(Context::Background(), id));
  EXPECT_TRUE(fx.fm->ExpandFileReferences({ref}).empty());
  fx.fm->DrainBackgroundForTesting();
}

// Runs the extraction with a fixed thread and tool name. The ids of the files referred to are
// added to ids_out, and the tool name becomes the source of each stored file.
json::Json Walk(Fixture& fx, const json::Json& v, std::vector<std::string>* ids_out) {
  return fx.fm->ExtractImagesFromToolResult(v, "t1", "screenshot_tool", ids_out);
}

TEST(MediaExtraction, ImageBlockBecomesReference) {
  Fixture fx;
  fx.SetURL("http://u");
  std::string data = B64OfLength(20000, 'i');
  json::Json in = {{"type", "image"}, {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", data}}}};
  std::vector<std::string> got;
  auto out = Walk(fx, in, &got);
  ASSERT_EQ(got.size(), 1u);
  // The whole image object is replaced by a flat reference, not just its source. The url is there
  // because a base URL was set.
  EXPECT_EQ(out, (json::Json{{"type", "file_reference"},
                             {"file_id", got[0]},
                             {"media_type", "image/png"},
                             {"extracted", true},
                             {"url", "http://u/files/" + got[0] + "/download"}}));
  auto f = fx.fm->GetMetadata(got[0]);
  EXPECT_EQ((*f->metadata)["content_type"], "tool_result_image");
  EXPECT_EQ(f->source, "screenshot_tool");
  EXPECT_TRUE(f->message_id.empty());
  EXPECT_EQ(in["source"]["data"], data);  // the given value is untouched
}

TEST(MediaExtraction, MimeChoiceAndNonMedia) {
  Fixture fx;
  fx.Edit([](auto& s) { s.min_extract_size = 200; });
  char seed = 'A';
  // A repeated payload would lead back to the file stored for an earlier case, with that case's
  // media type, and spoil the metadata check.
  auto P = [&] { return B64OfLength(400, seed++); };  // a new payload per case
  // The cases show how the type is chosen. An explicit one counts, with mimeType ahead of
  // media_type; without one the key decides, as screenshot gives image/png and audio_data gives
  // audio/mpeg. A data field marked text/plain is not media and stays. In the data URL the type is
  // read from its prefix.
  struct Case {
    json::Json in;
    std::string mime;  // "" when the object is not extracted
  } cases[] = {
      {{{"screenshot", P()}}, "image/png"},
      {{{"data", P()}, {"mimeType", "image/jpeg"}, {"media_type", "image/png"}}, "image/jpeg"},
      {{{"data", P()}, {"mime_type", "text/plain"}}, ""},
      {{{"audio_data", P()}}, "audio/mpeg"},
      {{{"format", "dataUrl"}, {"url", "data:image/png;base64," + B64OfLength(200, 'u')}}, "image/png"},
      {{{"image", P()}, {"media_type", "image/gif"}}, "image/gif"},
      {{{"base64", P()}, {"mimeType", "application/pdf"}}, "application/pdf"},
  };
  for (auto& c : cases) {
    std::vector<std::string> got;
    auto out = Walk(fx, c.in, &got);
    if (c.mime.empty()) {
      EXPECT_TRUE(got.empty()) << c.in.dump().substr(0, 80);
      EXPECT_EQ(out, c.in);
    } else {
      ASSERT_EQ(got.size(), 1u) << c.in.dump().substr(0, 80);
      EXPECT_EQ(out["media_type"], c.mime);
      EXPECT_EQ(fx.fm->GetMetadata(got[0])->mime_type, c.mime);
    }
  }
}

TEST(MediaExtraction, NestingShortPayloadsAndRefusals) {
  Fixture fx;
  fx.Edit([](auto& s) { s.min_extract_size = 1000; });
  std::string big = B64OfLength(1200, 'n');
  std::string shortp = B64OfLength(200, 's');
  json::Json inner = {{"screenshot", big}};
  // The walk goes down through arrays and objects. The same 1200-character payload sits in two
  // places, while the 200-character one is below the minimum of 1000.
  json::Json in = {{"results",
                    {{{"page", 1}, {"shot", inner}},
                     {{"screenshot", shortp}, {"child", inner}},  // too short itself, its child is extracted
                     {{"video_data", big}}}},                     // video refused: stays inline
                   {"n", 3}};
  std::vector<std::string> got;
  auto out = Walk(fx, in, &got);
  // The list holds one id per replaced object, not per file, so it can contain duplicates.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], got[1]);  // the same payload twice: one file, its id twice
  EXPECT_EQ(out["results"][0]["shot"]["type"], "file_reference");
  EXPECT_EQ(out["results"][1]["screenshot"], shortp);
  EXPECT_EQ(out["results"][1]["child"]["type"], "file_reference");
  EXPECT_EQ(out["results"][2]["video_data"], big);
  EXPECT_EQ(out["n"], 3);
  EXPECT_EQ(fx.Rows(), 1);

  fx.Edit([](auto& s) { s.auto_extract = false; });
  std::vector<std::string> none;
  // When switched off, the call returns an equal value and reports no ids, though the same input
  // gave two above.
  EXPECT_EQ(Walk(fx, in, &none), in);
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace tolvex::filesystem
