#include "html_report.hpp"
