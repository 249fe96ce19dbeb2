// User messages of the agent.
#include "agent/show_agent_message.h"

#include <cstdio>
#include <cctype>
#include <cstring>

#include "platform/appframe/afxwin.h"
#include "resources/agent_resources.h"

namespace {

// The most characters the formatted text may hold; the buffer adds one more for the terminator.
constexpr size_t kTextLimit = 256;

// Drops the far/near size prefixes from every conversion, which the C library would read as
// conversions of their own (%F is a floating-point one).
std::string WithoutSizePrefixes(const char* format) {
  // Flags, width and precision are copied, then any F or N before the conversion letter is
  // skipped, so "%-5Fs of %Nd" becomes "%-5s of %d".
  std::string out;
  for (const char* p = format; *p; ++p) {
    out += *p;
    if (*p != '%') continue;
    ++p;
    if (*p == '\0') break;
    // A doubled percent sign is copied whole, so its second sign does not start a new conversion.
    if (*p == '%') {
      out += *p;
      continue;
    }
    while (*p && std::strchr("-+ #0", *p)) out += *p++;
    while (*p && (std::isdigit(static_cast<unsigned char>(*p)) || *p == '*')) out += *p++;
    if (*p == '.') {
      out += *p++;
      while (*p && (std::isdigit(static_cast<unsigned char>(*p)) || *p == '*')) out += *p++;
    }
    while (*p == 'F' || *p == 'N') ++p;
    // A format that ends right after the prefixes ends the copy, and that conversion gets no
    // letter.
    if (*p == '\0') break;
    out += *p;
  }
  return out;
}

}  // namespace

std::string FormatAgentText(const char* format, va_list args) {
  char buffer[kTextLimit + 1];
  std::string plain = WithoutSizePrefixes(format ? format : "");
  // vsnprintf writes at most 256 characters plus the terminator and cuts the rest; a negative
  // result leaves the text empty.
  int n = std::vsnprintf(buffer, sizeof buffer, plain.c_str(), args);
  if (n < 0) buffer[0] = '\0';
  return buffer;
}

namespace {

// Both public entry points share this body, and each starts and ends its own va_list around the
// call.
int ShowFormatted(DWORD timeLimitMs, UINT messageId, UINT boxStyle, va_list args) {
  std::string format, caption;
  appframe::LoadResourceString(messageId, format);
  appframe::LoadResourceString(agent_res::kIdsCaption, caption);
  std::string text = FormatAgentText(format.c_str(), args);

  CWnd* main = AfxGetMainWnd();
  HWND owner = main ? main->m_hWnd : 0;
  MessageBeep(0);
  // The box gets an owner, brought to the front, only when a main window exists.
  if (main) SetForegroundWindow(owner);
  if (timeLimitMs == kNoTimeLimit) return MessageBoxA(owner, text.c_str(), caption.c_str(), boxStyle);
  return MessageBoxTimeoutA(owner, text.c_str(), caption.c_str(), boxStyle, 0, timeLimitMs);
}

}  // namespace

int ShowAgentMessage(UINT messageId, UINT boxStyle, ...) {
  va_list args;
  va_start(args, boxStyle);
  int answer = ShowFormatted(kNoTimeLimit, messageId, boxStyle, args);
  va_end(args);
  return answer;
}

int ShowAgentMessageFor(DWORD timeLimitMs, UINT messageId, UINT boxStyle, ...) {
  va_list args;
  va_start(args, boxStyle);
  int answer = ShowFormatted(timeLimitMs, messageId, boxStyle, args);
  va_end(args);
  return answer;
}
