/*
 * Reads the desktop's banner switch through GSettings. A missing schema source, schema or key
 * leaves settings_ null, which bannersShown() takes as shown.
 */
#include "shell/gtk/banner_setting.hpp"

namespace mervik::shell {

namespace {

constexpr const char* kShowBanners = "show-banners";

}  // namespace

BannerSetting::BannerSetting() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (!source) return;
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, kDesktopNotificationsSchema, TRUE);
  if (!schema) return;
  // Checked, because g_settings_new aborts on a schema without the key.
  if (g_settings_schema_has_key(schema, kShowBanners)) settings_ = g_settings_new_full(schema, nullptr, nullptr);
  g_settings_schema_unref(schema);
}

// Takes a reference of its own for the destructor to drop, so the caller keeps theirs.
BannerSetting::BannerSetting(GSettings* settings) : settings_(settings ? G_SETTINGS(g_object_ref(settings)) : nullptr) {}

BannerSetting::~BannerSetting() {
  if (settings_) g_object_unref(settings_);
}

bool BannerSetting::bannersShown() const { return !settings_ || g_settings_get_boolean(settings_, kShowBanners); }

}  // namespace mervik::shell
