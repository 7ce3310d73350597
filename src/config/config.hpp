#pragma once
// The configuration module in one include: the file's model and validators
// (types), the YAML value tree (yaml), the file on disk with its write lock
// (store), start-up initialisation and repair (init), the read cache (cache),
// the card registry (cards), and the services of other subsystems that the
// registry calls (services). Each header states its own thread-safety rules.
//
// Lock order across the module: the configuration write lock, then the
// cache. A writer holds the write lock through load, change, save, cache
// reload and its window event.

#include "config/cache.hpp"
#include "config/cards.hpp"
#include "config/init.hpp"
#include "config/io_error.hpp"
#include "config/services.hpp"
#include "config/store.hpp"
#include "config/types.hpp"
#include "config/yaml.hpp"
