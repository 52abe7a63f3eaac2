// Parts of the dashboard shared between its snapshot side and its HTTP side.
#pragma once

#include <string>

// The document root the service serves files from; set at start ("" serves no files).
void dashboard_setDocumentRoot(std::string root);
