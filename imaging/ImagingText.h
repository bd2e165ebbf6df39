// Wide text to the narrow code pages that the imaging code hands to its
// libraries: UTF-8 for file-system paths, GBK for report and console texts.
#pragma once

enum class AnsiUse {
  Path,  // file-system path: UTF-8
  Text,  // PDF text ("GBK-EUC-H") and console text: GBK
};

// A new array (release with delete[]) holding `text` converted for `use`,
// followed by two zero bytes. Null for a null text or when no memory is left.
char* WideToAnsi(const wchar_t* text, AnsiUse use = AnsiUse::Path);
