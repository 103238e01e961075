#pragma once
// The page's build output, packed into the program at build time (target kavrel_page_assets).
// Only programs built with the page (KAVREL_PAGE) define it; they see KAVREL_HAS_PAGE.
#include <shell/assets.hpp>

const shell::AssetSet& kavrel_page_assets();
