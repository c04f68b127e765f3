/*
 * Checks, on plain data and with no upload thread, database or network, how a report's upload URL,
 * form fields and server-given id are made. The first two tests run static functions over tables
 * of inputs and expected outputs. The others fill a fixture's annotations and compare the whole
 * resulting map, so an unexpected extra field fails a test just as a missing one does.
 */
#include "kestrel/handler/crash_report_upload_thread.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "kestrel/handler/minidump_annotations.h"

namespace kestrel {
namespace {

using Parameters = std::map<std::string, std::string>;

TEST(CrashReportUploadThreadTest, BuildUploadURL) {
  const Parameters all = {{"prod", "A"}, {"ver", "1.0"}, {"guid", "G"}, {"other", "x"}};
  // The fields come out as product, version, guid, which is not the map's sorted order, and
  // "other" is dropped. The first separator is "?" unless the URL already has a query, and no
  // parameters leave the URL unchanged.
  const struct {
    const char* url;
    Parameters parameters;
    const char* expected;
  } kCases[] = {
      {"https://c.example/submit", all, "https://c.example/submit?product=A&version=1.0&guid=G"},
      {"https://c.example/submit?x=1", all,
       "https://c.example/submit?x=1&product=A&version=1.0&guid=G"},
      {"https://c.example/submit",
       {{"prod", "A"}, {"guid", "G"}},
       "https://c.example/submit?product=A&guid=G"},
      {"https://c.example/submit", {}, "https://c.example/submit"},
      // Values are URL-encoded; "&" and "=" cannot add or change a query field.
      {"http://h/s",
       {{"prod", "A&guid=evil"}, {"ver", "1 2/3~"}},
       "http://h/s?product=A%26guid%3Devil&version=1%202%2F3~"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(CrashReportUploadThread::BuildUploadURL(c.url, c.parameters), c.expected) << c.url;
  }
}

TEST(CrashReportUploadThreadTest, UploadIdFromResponse) {
  using Id = std::optional<std::string>;
  const std::string longest(CrashReportUploadThread::kMaxUploadIdLength, 'a');
  // The length limit applies after one line end is dropped: 4096 letters plus "\r\n" is 4098 bytes
  // and passes, while 4097 letters fail. An empty body gives an empty id, which differs from
  // nullopt. In "3f1a\n\n" the second newline remains and counts as a control character.
  const struct {
    std::string body;
    Id expected;
  } kCases[] = {
      {"3f1a2b", Id("3f1a2b")},
      {"", Id("")},
      {"3f1a2b\n", Id("3f1a2b")},
      {"3f1a2b\r\n", Id("3f1a2b")},
      {"id with spaces/\xc3\xa9", Id("id with spaces/\xc3\xa9")},
      {longest, Id(longest)},
      {longest + "\r\n", Id(longest)},
      {longest + "a", std::nullopt},
      {"3f\n1a", std::nullopt},
      {"3f1a\n\n", std::nullopt},
      {std::string("3f\0"
                   "1a",
                   5),
       std::nullopt},
      {"3f\x1b[2J", std::nullopt},
      {"3f\x7f", std::nullopt},
      {"\t3f", std::nullopt},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(CrashReportUploadThread::UploadIdFromResponse(c.body), c.expected) << c.body;
  }
}

class UploadParametersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(annotations_.client_id.InitializeFromString(
        std::string_view("00112233-4455-4677-8899-aabbccddeeff")));
  }
  MinidumpAnnotations annotations_;
};

TEST_F(UploadParametersTest, FirstValueForAKeyWins) {
  annotations_.process_annotations = {{"prod", "Orvane"}, {"ver", "1.0"}};
  ModuleAnnotations first;
  // "ver" loses to the process annotation, and the earlier "channel" beats both the later one and
  // the annotation object below.
  first.simple_annotations = {{"ver", "9.9"}, {"channel", "beta"}, {"channel", "dev"}};
  first.list_annotations = {"a", "b"};
  // "binary" is not of the string type, so it yields no field.
  first.annotation_objects = {{"ptype", kStringAnnotationType, "renderer"},
                              {"binary", 2, "\x01\x02"},
                              {"channel", kStringAnnotationType, "canary"}};
  ModuleAnnotations second;
  second.list_annotations = {"c"};
  second.annotation_objects = {{"ptype", kStringAnnotationType, "gpu"}};
  second.simple_annotations = {{"guid", "forged"}};
  annotations_.modules = {first, second};

  EXPECT_EQ(UploadParametersFromMinidump(annotations_),
            (Parameters{{"prod", "Orvane"},
                        {"ver", "1.0"},
                        {"channel", "beta"},
                        {"ptype", "renderer"},
                        {"list_annotations", "a\nb\nc"},
                        // A module's own "guid" stands before the client id.
                        {"guid", "forged"}}));
}

TEST_F(UploadParametersTest, ClientIdAndListAnnotations) {
  annotations_.modules.resize(2);
  EXPECT_EQ(UploadParametersFromMinidump(annotations_),
            (Parameters{{"guid", "00112233-4455-4677-8899-aabbccddeeff"}}));
  // One empty list annotation still makes the field, empty.
  annotations_.modules[1].list_annotations = {""};
  EXPECT_EQ(
      UploadParametersFromMinidump(annotations_),
      (Parameters{{"guid", "00112233-4455-4677-8899-aabbccddeeff"}, {"list_annotations", ""}}));
}

}  // namespace
}  // namespace kestrel
