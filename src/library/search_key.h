#pragma once
// The form of a text that the library's name search compares: without
// accents (the combining marks of its canonical decomposition are dropped)
// and case-folded, so that "Ébauche" and "ebauche" match alike.
#include <string>

namespace pm {

std::string searchKey(const std::string& text);

}  // namespace pm
