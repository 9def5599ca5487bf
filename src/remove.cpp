#include "remove.hpp"
