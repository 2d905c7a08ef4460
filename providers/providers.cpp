// Placeholder translation unit until the first transport lands.
namespace velmar_providers {}
