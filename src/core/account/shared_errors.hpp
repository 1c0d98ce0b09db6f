#pragma once
// Error values shared across the core: callers recognise them by identity (`is`), while users
// see their text.

#include "util/error.hpp"

namespace mervik {

extern const Error errReloginRequired;    // "Требуется повторный вход в Mervik"
extern const Error errWebsiteUnreachable;  // "Нет связи с сайтом Mervik"
extern const Error errTooManyAttempts;     // "Слишком много попыток"
extern const Error errPINRequired;         // "Требуется PIN-код"
extern const Error errAccountInUse;        // "Аккаунт уже открыт в другом окне"
extern const Error errNicknameRequired;    // "Требуется ник"
extern const Error errServerUnreachable;   // "Не удалось подключиться к серверу. Проверьте сеть и адрес сервера"

}  // namespace mervik
