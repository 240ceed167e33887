#include "daq/version.hpp"
