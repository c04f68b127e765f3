// Builds crash upload bodies and sends them, so that checks written in Python
// can judge the bytes with parsers of their own.
//
//   http_tool body --parts=FILE [--gzip] --body-out=FILE --headers-out=FILE
//   http_tool send --url=URL [--timeout=SECONDS] [--method=NAME]
//             [--header=HEXNAME:HEXVALUE]... [--parts=FILE [--gzip] | --body-file=FILE]
//             --response-out=FILE --log=FILE
//
// A parts file holds one part a line, its texts hex-encoded so that any byte
// can be given:
//   field NAME VALUE
//   file NAME FILENAME PATH CONTENT_TYPE      ("-" for an empty content type)
// `send` exits 0 when the transport succeeds, 1 when it fails, 2 on bad use,
// and prints how long the request took ("request took SECONDS s"): checks of
// time-outs judge that, not the process, whose start under Wine varies.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/logging.h"
#include "base/strings/string_util.h"
#include "kestrel/util/file/file_reader.h"
#include "kestrel/util/net/http_multipart_builder.h"
#include "kestrel/util/net/http_transport.h"

namespace {

// Reads two digits at a time, so "4a42" gives the bytes 0x4a and 0x42, "JB". An odd length is
// refused before out is touched; a bad pair later leaves the bytes decoded so far in it. Empty hex
// succeeds with an empty result.
bool DecodeHex(const std::string& hex, std::string* out) {
  if (hex.size() % 2) return false;
  out->clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    unsigned value;
    if (sscanf(hex.substr(i, 2).c_str(), "%2x", &value) != 1) return false;
    out->push_back(static_cast<char>(value));
  }
  return true;
}

// Keeps the readers the builder borrows.
struct Body {
  kestrel::HTTPMultipartBuilder builder;
  // The builder gets raw pointers to these readers, so they must live until the body stream has
  // been read. Holding them by unique_ptr keeps their addresses fixed while the vector grows.
  std::vector<std::unique_ptr<kestrel::FileReader>> readers;
};

// Stops at the first bad line or unopenable file. Parts from earlier lines are then already in the
// builder, so a failed body must not be used.
bool LoadPartsList(const std::wstring& path, Body* body) {
  std::ifstream in{std::filesystem::path(path)};
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string kind;
    if (!(words >> kind)) continue;
    std::vector<std::string> fields;
    for (std::string word; words >> word;) {
      // The fourth text of a file line, the content type, is taken as written and not decoded from
      // hex.
      if (kind == "file" && fields.size() == 3) {
        fields.push_back(word == "-" ? "" : word);
        continue;
      }
      std::string decoded;
      // Splitting at white space can't produce an empty word, so "-" stands for an empty text here
      // too: "field 61 -" is a field named "a" with an empty value.
      if (word != "-" && !DecodeHex(word, &decoded)) return false;
      fields.push_back(decoded);
    }
    // The counts must match exactly. A missing or surplus text falls through to the last branch
    // and fails the whole list.
    if (kind == "field" && fields.size() == 2) {
      body->builder.SetFormData(fields[0], fields[1]);
    } else if (kind == "file" && fields.size() == 4) {
      auto reader = std::make_unique<kestrel::FileReader>();
      // The decoded path bytes are taken as UTF-8.
      if (!reader->Open(base::UTF8ToWide(fields[2]))) return false;
      body->builder.SetFileAttachment(fields[0], fields[1], reader.get(), fields[3]);
      // Moving the unique_ptr leaves the reader where it is, so the pointer given to the builder
      // above stays valid.
      body->readers.push_back(std::move(reader));
    } else {
      return false;
    }
  }
  return true;
}

// Binary mode keeps newline bytes from being translated on Windows. If the file can't be opened,
// the write does nothing and the result is false.
bool WriteBytes(const std::wstring& path, const std::string& data) {
  std::ofstream out(std::filesystem::path(path), std::ios::binary);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(out);
}

// Copying through rdbuf() bypasses the state of the input stream, so ok tells whether the file
// could be opened. An empty file gives ok and an empty string.
std::string ReadBytes(const std::wstring& path, bool* ok) {
  std::ifstream in(std::filesystem::path(path), std::ios::binary);
  std::ostringstream data;
  data << in.rdbuf();
  *ok = static_cast<bool>(in);
  return data.str();
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 2;
  const std::wstring command = argv[1];
  std::wstring parts_list, body_out, headers_out, url, method, body_file, response_out, log;
  double timeout = 15.0;
  bool gzip = false;
  std::vector<std::pair<std::string, std::string>> headers;
  for (int i = 2; i < argc; ++i) {
    std::wstring arg = argv[i];
    auto value = [&](const wchar_t* name, std::wstring* out) {
      // The "=" belongs to the prefix, so "--headers-out=x" is not taken for "--header". rfind
      // from position 0 tests the start of the argument alone.
      std::wstring prefix = std::wstring(L"--") + name + L"=";
      if (arg.rfind(prefix, 0) != 0) return false;
      *out = arg.substr(prefix.size());
      return true;
    };
    // Receives values that need converting. Plain strings are stored by the condition itself,
    // which is why that branch is empty.
    std::wstring text;
    if (arg == L"--gzip") {
      gzip = true;
    } else if (value(L"parts", &parts_list) || value(L"body-out", &body_out) ||
               value(L"headers-out", &headers_out) || value(L"url", &url) ||
               value(L"method", &method) || value(L"body-file", &body_file) ||
               value(L"response-out", &response_out) || value(L"log", &log)) {
    } else if (value(L"timeout", &text)) {
      timeout = _wtof(text.c_str());
    } else if (value(L"header", &text)) {
      std::string ascii = base::WideToUTF8(text);
      // Hex has no colon, so the first one separates the two halves: 582d41:31 is the header "X-A"
      // with the value "1".
      size_t colon = ascii.find(':');
      std::string name, header_value;
      if (colon == std::string::npos || !DecodeHex(ascii.substr(0, colon), &name) ||
          !DecodeHex(ascii.substr(colon + 1), &header_value)) {
        return 2;
      }
      headers.emplace_back(name, header_value);
    } else {
      fwprintf(stderr, L"unknown argument %ls\n", arg.c_str());
      return 2;
    }
  }

  if (!log.empty()) {
    logging::LoggingSettings settings;
    settings.logging_dest = logging::LOG_TO_FILE;
    settings.log_file_path = log;
    logging::InitLogging(settings);
  }

  Body body;
  if (!parts_list.empty() && !LoadPartsList(parts_list, &body)) {
    fprintf(stderr, "bad parts file\n");
    return 2;
  }
  // Set before either command asks for headers or a stream, so that both are made under the same
  // setting.
  body.builder.SetGzipEnabled(gzip);

  if (command == L"body") {
    kestrel::HTTPHeaders content_headers;
    body.builder.PopulateContentHeaders(&content_headers);
    std::string header_text;
    for (const auto& [name, value] : content_headers) header_text += name + ": " + value + "\n";
    std::string data;
    // The temporary stream lives until the end of this full expression, long enough for the read.
    if (!kestrel::ReadWholeBodyStream(body.builder.GetBodyStream().get(), &data)) return 1;
    return WriteBytes(body_out, data) && WriteBytes(headers_out, header_text) ? 0 : 1;
  }

  if (command == L"send") {
    std::unique_ptr<kestrel::HTTPTransport> transport = kestrel::HTTPTransport::Create();
    if (!transport) return 1;
    transport->SetURL(base::WideToUTF8(url));
    if (!method.empty()) transport->SetMethod(base::WideToUTF8(method));
    transport->SetTimeout(timeout);
    // A parts list wins if a body file is given too. With neither, no body stream is set.
    if (!parts_list.empty()) {
      kestrel::HTTPHeaders content_headers;
      body.builder.PopulateContentHeaders(&content_headers);
      // These headers describe the stream set next, so both must come from the same builder.
      for (const auto& [name, value] : content_headers) transport->SetHeader(name, value);
      transport->SetBodyStream(body.builder.GetBodyStream());
    } else if (!body_file.empty()) {
      bool ok;
      std::string data = ReadBytes(body_file, &ok);
      if (!ok) return 2;
      transport->SetBodyStream(std::make_unique<kestrel::StringHTTPBodyStream>(data));
    }
    for (const auto& [name, value] : headers) transport->SetHeader(name, value);
    std::string response;
    // Times the request alone, on a clock that changes to the system time don't move.
    const auto started = std::chrono::steady_clock::now();
    bool success = transport->ExecuteSynchronously(&response);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    printf("request took %.3f s\n", took.count());
    // The response is saved after a success alone. Failing to save it returns 2, which keeps 1 for
    // transport failures.
    if (success && !response_out.empty() && !WriteBytes(response_out, response)) return 2;
    return success ? 0 : 1;
  }
  // An unknown command gets here after its options were parsed and a given parts file was loaded.
  return 2;
}
