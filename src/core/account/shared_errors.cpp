/*
 * Holds the single definition behind each shared error value, so rewording a text here changes
 * what users read but not which checks in callers match it.
 */
#include "core/account/shared_errors.hpp"

namespace mervik {

const Error errReloginRequired("Требуется повторный вход в Mervik");
const Error errWebsiteUnreachable("Нет связи с сайтом Mervik");
const Error errTooManyAttempts("Слишком много попыток");
const Error errPINRequired("Требуется PIN-код");
const Error errAccountInUse("Аккаунт уже открыт в другом окне");
const Error errNicknameRequired("Требуется ник");
const Error errServerUnreachable("Не удалось подключиться к серверу. Проверьте сеть и адрес сервера");

}  // namespace mervik
