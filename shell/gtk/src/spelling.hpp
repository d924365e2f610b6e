#pragma once

// The languages that text fields are spell checked in.

#include <string>
#include <vector>

namespace shell::gtk {

// The user's languages, most preferred first, from locale names as GLib
// lists them ("de_DE.UTF-8", "de_DE", "de", "C"): each as "lang_COUNTRY" or
// "lang" once, without encoding or modifier; "en_US" when none is named.
std::vector<std::string> spelling_languages(const std::vector<std::string>& locale_names);

}  // namespace shell::gtk
