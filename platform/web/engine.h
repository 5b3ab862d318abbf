#pragma once

// The web engine is opened when it is first needed, not by the program's
// loader: its libraries are about a third of everything the program maps and
// relocates, and nothing in the main window's first frame draws a page.
// Every call into the engine goes through the table below.
#include <webkit/webkit.h>

#define KOVA_ENGINE_FUNCTIONS(X)                                     \
    X(jsc_value_is_string)                                           \
    X(jsc_value_is_undefined)                                        \
    X(jsc_value_to_json)                                             \
    X(jsc_value_to_string)                                           \
    X(webkit_context_menu_get_items)                                 \
    X(webkit_context_menu_item_get_stock_action)                     \
    X(webkit_context_menu_remove)                                    \
    X(webkit_download_cancel)                                        \
    X(webkit_file_chooser_request_cancel)                            \
    X(webkit_file_chooser_request_get_type)                          \
    X(webkit_file_chooser_request_select_files)                      \
    X(webkit_navigation_action_get_navigation_type)                  \
    X(webkit_navigation_action_get_request)                          \
    X(webkit_navigation_policy_decision_get_navigation_action)       \
    X(webkit_navigation_policy_decision_get_type)                    \
    X(webkit_network_session_new_ephemeral)                          \
    X(webkit_policy_decision_ignore)                                 \
    X(webkit_policy_decision_use)                                    \
    X(webkit_print_operation_get_print_settings)                     \
    X(webkit_print_operation_new)                                    \
    X(webkit_print_operation_print)                                  \
    X(webkit_print_operation_run_dialog)                             \
    X(webkit_print_operation_set_page_setup)                         \
    X(webkit_print_operation_set_print_settings)                     \
    X(webkit_response_policy_decision_get_type)                      \
    X(webkit_response_policy_decision_is_mime_type_supported)        \
    X(webkit_settings_new)                                           \
    X(webkit_settings_set_allow_file_access_from_file_urls)          \
    X(webkit_settings_set_allow_universal_access_from_file_urls)     \
    X(webkit_settings_set_enable_back_forward_navigation_gestures)   \
    X(webkit_settings_set_enable_developer_extras)                   \
    X(webkit_settings_set_enable_html5_database)                     \
    X(webkit_settings_set_enable_html5_local_storage)                \
    X(webkit_settings_set_enable_javascript_markup)                  \
    X(webkit_settings_set_enable_page_cache)                         \
    X(webkit_settings_set_enable_webaudio)                           \
    X(webkit_settings_set_enable_webgl)                              \
    X(webkit_settings_set_hardware_acceleration_policy)              \
    X(webkit_settings_set_javascript_can_open_windows_automatically) \
    X(webkit_uri_request_get_uri)                                    \
    X(webkit_uri_scheme_request_finish)                              \
    X(webkit_uri_scheme_request_finish_error)                        \
    X(webkit_uri_scheme_request_get_uri)                             \
    X(webkit_uri_scheme_request_get_web_view)                        \
    X(webkit_user_content_filter_store_get_type)                     \
    X(webkit_user_content_filter_store_new)                          \
    X(webkit_user_content_filter_store_save)                         \
    X(webkit_user_content_filter_store_save_finish)                  \
    X(webkit_user_content_manager_add_filter)                        \
    X(webkit_user_content_manager_add_script)                        \
    X(webkit_user_content_manager_new)                               \
    X(webkit_user_content_manager_register_script_message_handler)   \
    X(webkit_user_content_manager_remove_filter)                     \
    X(webkit_user_content_manager_unregister_script_message_handler) \
    X(webkit_user_script_new_for_world)                              \
    X(webkit_user_script_unref)                                      \
    X(webkit_web_context_new)                                        \
    X(webkit_web_context_register_uri_scheme)                        \
    X(webkit_web_context_set_cache_model)                            \
    X(webkit_web_view_evaluate_javascript)                           \
    X(webkit_web_view_evaluate_javascript_finish)                    \
    X(webkit_web_view_execute_editing_command)                       \
    X(webkit_web_view_get_snapshot)                                  \
    X(webkit_web_view_get_snapshot_finish)                           \
    X(webkit_web_view_get_type)                                      \
    X(webkit_web_view_get_uri)                                       \
    X(webkit_web_view_load_html)                                     \
    X(webkit_web_view_load_uri)                                      \
    X(webkit_web_view_set_background_color)                          \
    X(webkit_web_view_stop_loading)                                  \
    X(webkit_web_view_terminate_web_process)

namespace platform::web {

struct engine_functions {
#define KOVA_ENGINE_POINTER(name) decltype(&::name) name = nullptr;
    KOVA_ENGINE_FUNCTIONS(KOVA_ENGINE_POINTER)
#undef KOVA_ENGINE_POINTER
};

// The engine's functions, opening its library on the first call (from any
// thread; a second caller waits for the first). A program without the engine
// cannot show mail: it ends with the loader's reason.
const engine_functions& engine();

// Opens the engine on a worker thread, once, so that the first page does not
// wait for it on the main thread.
void load_engine_in_background();

// The engine's own allocator waits for a lock of its heap by spinning and
// yielding the processor. On a busy machine the thread holding the lock can
// wait for a processor while the others spin: the main thread, with the
// user's keys waiting, stood still for up to a second at a time. The
// system's allocator sleeps on its locks until they are free, so this
// process asks the engine for it. The engine reads the choice once, when it
// first allocates: call first thing in the process, while no other thread
// runs. A choice the user made stays as it is.
void choose_system_allocator_for_this_process();

// The engine's own processes take in mail and what it links to, which are
// hostile: they keep the engine's allocator, whose heaps keep objects of
// each kind apart. Call on the main thread once this process has allocated
// through the engine and before the engine starts a process of its own;
// calls after the first do nothing.
void keep_allocator_choice_from_engine_processes();

}  // namespace platform::web
