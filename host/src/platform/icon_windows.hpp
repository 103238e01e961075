#pragma once
// The Windows side of the default window icon, apart so that tests can load other resources.
#include <optional>

#include <shell/context.hpp>

namespace kavrel::platform {

// The resource number of the executable's icon group.
inline constexpr int icon_group_resource = 32512;

// Icon resource `id` of the executable, as the system picks and scales it to `size` x `size`,
// in RGBA. Nothing when there is no such resource, the icon is monochrome or reading fails.
std::optional<shell::Icon> load_icon_resource(int id, int size);

}  // namespace kavrel::platform
