// How the headless core speaks to the user: every message goes through a
// host, which shows a message box, prints a line, or records it in a test.
#pragma once

#include <string>

#include "platform/Texts.h"

namespace lockvane {

enum class MessageIcon { None, Error, Information, Warning };

class CMessageHost {
public:
    virtual ~CMessageHost() = default;
    // A modal message with an OK button; returns when the user has seen it.
    virtual void ShowMessage(const std::string& text, const std::string& caption,
                             MessageIcon icon) = 0;
    // A line about something passed over that needs no answer and no box
    // (a terminal shows it; a window does not).
    virtual void ShowNotice(const std::string& /*text*/, const std::string& /*caption*/) {}
};

}  // namespace lockvane
