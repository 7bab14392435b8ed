#include "l10n/app_localizations.h"

using namespace Qt::StringLiterals;

namespace corvan {

class AppLocalizationsEs final : public AppLocalizations {
public:
    QString localeName() const override { return u"es"_s; }

    QString authCodeRequested() const override
    {
        return u"Código solicitado. Revisa tu correo electrónico."_s;
    }
    QString authLoggedIn() const override { return u"Sesión iniciada"_s; }
    QString authLoggedOut() const override { return u"Sesión cerrada"_s; }
    QString commonCancel() const override { return u"Cancelar"_s; }
    QString commonCouldNotOpenBrowser() const override { return u"No se pudo abrir el navegador"_s; }
    QString commonCreate() const override { return u"Crear"_s; }
    QString commonDelete() const override { return u"Eliminar"_s; }
    QString commonEmail() const override { return u"Correo electrónico"_s; }
    QString commonInvalidEmail() const override { return u"correo electrónico no válido"_s; }
    QString commonLink() const override { return u"Vincular"_s; }
    QString commonLogout() const override { return u"Cerrar sesión"_s; }
    QString commonOtpCode() const override { return u"Código de un solo uso"_s; }
    QString commonPleaseWait() const override { return u"Espera, por favor..."_s; }
    QString commonRename() const override { return u"Cambiar nombre"_s; }
    QString commonUnknownArtist() const override { return u"Artista desconocido"_s; }
    QString commonUnlink() const override { return u"Desvincular"_s; }
    QString commonVerify() const override { return u"Verificar"_s; }
    QString e2eeDisabled() const override { return u"Deshabilitado"_s; }
    QString e2eeLoading() const override { return u"Cargando..."_s; }
    QString e2eeOff() const override { return u"Desactivado"_s; }
    QString e2eeOn() const override { return u"Activado"_s; }
    QString homeAccountAndSync() const override { return u"Cuenta y sincronización"_s; }
    QString homeAddToNewPlaylist() const override { return u"Añadir a una nueva lista de reproducción"_s; }
    QString homeAddToPlaylist() const override { return u"Añadir a una lista de reproducción"_s; }
    QString homeDeleteTracksBody() const override
    {
        return u"Las pistas se quitarán de todas las listas de "
               u"reproducción y se eliminarán del almacenamiento."_s;
    }
    QString homeDeleteTracksTitle() const override { return u"¿Eliminar las pistas?"_s; }
    QString homeLoggedIn() const override { return u"Sesión iniciada"_s; }
    QString homeNewPlaylistTitle() const override { return u"Nueva lista de reproducción"_s; }
    QString homeNoPlaylistsYet() const override { return u"Aún no hay listas de reproducción."_s; }
    QString homeNoPlaylistsYetPlain() const override { return u"Aún no hay listas de reproducción"_s; }
    QString homeNoTracksYet() const override { return u"Aún no hay pistas"_s; }
    QString homePlaylistNameHint() const override { return u"Nombre de la lista de reproducción"_s; }
    QString homeRenamePlaylistTitle() const override
    {
        return u"Cambiar nombre de la lista de reproducción"_s;
    }
    QString homeSearchHint() const override { return u"Buscar pistas o listas de reproducción"_s; }
    QString homeSettings() const override { return u"Configuración"_s; }
    QString homeSyncLimitsExceeded() const override
    {
        return u"Se han superado los límites de sincronización."_s;
    }
    QString homeSyncStatusQuotaExceeded() const override { return u"Límites de sincronización agotados"_s; }
    QString homeSyncStatusSyncing() const override { return u"Sincronizando"_s; }
    QString homeSyncStatusUpToDate() const override { return u"Actualizado"_s; }
    QString homeTrackUnrecoverableNotice() const override
    {
        return u"Esta pista no se puede restaurar porque no se encontró "
               u"ningún dispositivo en el que estuviera guardada."_s;
    }
    QString install() const override { return u"Instalar"_s; }
    QString languageSection() const override { return u"Idioma"_s; }
    QString playerRandomShort() const override { return u"rand"_s; }
    QString playlistOverlayNoTracks() const override
    {
        return u"No hay pistas en la lista de reproducción."_s;
    }
    QString playlistTracksTooltip() const override { return u"Pistas de la lista de reproducción"_s; }
    QString skip() const override { return u"Omitir"_s; }
    QString storageAddStorageFolder() const override { return u"Añadir carpeta de almacenamiento"_s; }
    QString storageCannotCreateMetaFolder() const override
    {
        return u"No se puede crear .corvan en esta carpeta. "
               u"Concede el permiso «Acceso a todos los archivos» o elige otra carpeta."_s;
    }
    QString storageForget() const override { return u"Olvidar"_s; }
    QString storageNoStoragesYet() const override { return u"Aún no hay almacenamientos"_s; }
    QString storagePickInternalFolder() const override
    {
        return u"Elige una carpeta del almacenamiento interno (que no sea Documents)."_s;
    }
    QString storageTitle() const override { return u"Almacenamiento"_s; }
    QString syncAgreementAnd() const override { return u" y confirmo que he leído la "_s; }
    QString syncAgreementDot() const override { return u"."_s; }
    QString syncConnectedServerStorage() const override
    {
        return u"Almacenamiento en el servidor conectado"_s;
    }
    QString syncCreateAndLinkHint() const override
    {
        return u"Para sincronizar tu música, crea un almacenamiento "
               u"en el servidor y vincúlalo a la carpeta actual."_s;
    }
    QString syncCreateServerStorage() const override { return u"Crear almacenamiento en el servidor"_s; }
    QString syncCreateStorageDialogTitle() const override { return u"Crear almacenamiento en el servidor"_s; }
    QString syncCreating() const override { return u"Creando..."_s; }
    QString syncDeleteServerStorageTooltip() const override
    {
        return u"Eliminar almacenamiento en el servidor"_s;
    }
    QString syncDeleteStorageDialogBody() const override
    {
        return u"Al eliminar un almacenamiento en el servidor, "
               u"todas las carpetas vinculadas a él dejarán de sincronizarse."_s;
    }
    QString syncDeleteStorageDialogTitle() const override
    {
        return u"¿Eliminar el almacenamiento en el servidor?"_s;
    }
    QString syncFailedToSetPassword() const override { return u"No se pudo establecer la contraseña"_s; }
    QString syncForgetPassword() const override { return u"Olvidar contraseña"_s; }
    QString syncMasterPassword() const override { return u"Contraseña maestra"_s; }
    QString syncNow() const override { return u"Sincronizar ahora"_s; }
    QString syncPasswordSaved() const override { return u"Contraseña guardada"_s; }
    QString syncPleaseSelectServerStorage() const override
    {
        return u"Selecciona el almacenamiento en el servidor con el que quieres sincronizar el actual."_s;
    }
    QString syncPrivacyPolicy() const override { return u"política de tratamiento de datos personales"_s; }
    QString syncSectionAccount() const override { return u"Cuenta"_s; }
    QString syncSectionCurrentFolder() const override { return u"Carpeta actual"_s; }
    QString syncSectionSync() const override { return u"Sincronización"_s; }
    QString syncSelectStorageFirst() const override { return u"Primero selecciona un almacenamiento"_s; }
    QString syncSendCode() const override { return u"Enviar código"_s; }
    QString syncSendCodeAgreementPrefix() const override { return u"Doy mi "_s; }
    QString syncSending() const override { return u"Enviando..."_s; }
    QString syncSetPassword() const override { return u"Establecer contraseña"_s; }
    QString syncStatusError() const override { return u"Error"_s; }
    QString syncStorageNameHint() const override { return u"Nombre del almacenamiento"_s; }
    QString syncUserAgreement() const override
    {
        return u"consentimiento para el tratamiento de datos personales"_s;
    }
    QString syncVerifying() const override { return u"Verificando..."_s; }
    QString trackSyncUnrecoverableTooltip() const override
    {
        return u"La pista no se puede recuperar en este momento"_s;
    }
    QString updateBannerMessage() const override
    {
        return u"Hay disponible una nueva versión de la aplicación: instala las actualizaciones"_s;
    }

    QString syncServerTitle() const override { return u"Servidor de sincronización"_s; }
    QString syncServerSave() const override { return u"Comprobar y guardar"_s; }
    QString syncServerChecking() const override { return u"Comprobando..."_s; }
    QString syncServerTrust() const override { return u"Confiar"_s; }
    QString syncServerSignOutToChange() const override
    {
        return u"Cierra la sesión para cambiar el servidor de sincronización."_s;
    }
    QString syncServerInvalidAddress() const override
    {
        return u"Escribe la dirección del servidor, por ejemplo https://192.168.1.10:8787."_s;
    }
    QString syncServerPlainHttpRefused() const override
    {
        return u"http sin cifrar solo sirve para este ordenador: escribe una dirección https://."_s;
    }
    QString syncServerFingerprint() const override { return u"Huella SHA-256"_s; }
    QString syncMasterPasswordRepeat() const override { return u"Repite la contraseña maestra"_s; }
    QString syncMasterPasswordNotRecoverable() const override
    {
        return u"Nadie puede recuperar esta contraseña maestra, ni siquiera el servidor: guárdala bien, porque sin ella tu música sincronizada no se puede abrir."_s;
    }
    QString syncPasswordsDoNotMatch() const override { return u"Las contraseñas no coinciden"_s; }

    QString syncResendIn(const QString& time) const override { return u"Reenviar en "_s + time; }
    QString syncStatusLabel(const QString& label) const override { return u"Estado: "_s + label; }
    QString syncEncryptionLabel(const QString& label) const override { return u"Cifrado: "_s + label; }
    QString homeLimitsUpdatedAt(const QString& time) const override
    {
        return u"Los límites se actualizarán: "_s + time;
    }
    QString homeLoginWithStatus(const QString& status) const override
    {
        return u"Iniciar sesión • "_s + status;
    }
    QString homeSelectedCount(int count) const override
    {
        return QString::number(count) + u" seleccionados"_s;
    }
    QString playlistTracksCount(int count) const override { return QString::number(count) + u" pistas"_s; }
    QString syncServerLabel(const QString& address) const override
    {
        return u"Servidor de sincronización: "_s + address;
    }
    QString syncServerSaved(const QString& address) const override
    {
        return u"Guardado: el servicio de sincronización en "_s + address + u" responde."_s;
    }
    QString syncServerLatestVersion(const QString& version) const override
    {
        return u"Última versión del reproductor allí: "_s + version;
    }
    QString syncServerUnreachable(const QString& address) const override
    {
        return address + u" no está accesible: ¿está el servicio en marcha y su puerto abierto?"_s;
    }
    QString syncServerNotSyncService(const QString& address) const override
    {
        return address
            + u" no responde como un servicio de sincronización: comprueba la dirección y el puerto."_s;
    }
    QString syncServerCertificateUntrusted(const QString& address) const override
    {
        return u"Ninguna autoridad que conozca este ordenador avala el certificado de "_s + address
            + u". Compara su huella con la que mostró el servicio y confía en él solo si son iguales."_s;
    }
    QString syncServerCertificateChanged(const QString& address) const override
    {
        return address
            + u" muestra un certificado distinto del que aceptaste, así que se rechaza. Confía en el nuevo solo si su huella es la que mostró el servicio."_s;
    }
    QString syncCertificateNotTrusted(const QString& address) const override
    {
        return u"El certificado de "_s + address
            + u" no es de confianza: revisa el servidor de sincronización."_s;
    }
};

const AppLocalizations& appLocalizationsEs()
{
    static const AppLocalizationsEs catalogue;
    return catalogue;
}

}  // namespace corvan
