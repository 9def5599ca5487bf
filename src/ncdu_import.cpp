#include "ncdu_import.hpp"
