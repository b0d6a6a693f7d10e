#include "html.h"

// Placeholder bodies until the page texts land.
std::string getIndexHTML(std::string Nodelist) { return "nodes=[" + Nodelist + "]"; }
std::string getGraphContent(std::string x, std::string y) { return x + "|" + y; }
std::string getIndexCSS() { return std::string(); }
std::string getStatusHTML() { return std::string(); }
std::string getSetupHTML() { return std::string(); }
