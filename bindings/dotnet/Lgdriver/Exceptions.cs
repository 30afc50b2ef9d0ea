using System;

namespace Lgdriver
{
    /// <summary>
    /// The base of the exceptions a device operation throws when it did not complete: catch it to
    /// handle every failure of the device or of the line at once. Bad arguments are not among
    /// them: they throw <see cref="ArgumentException"/> before the device is touched.
    /// </summary>
    /// <remarks>
    /// An exception of a <see cref="Device"/> names the device's port: <see cref="Port"/> holds
    /// it, and <see cref="Exception.Message"/> starts with it ("COM3: No usable answer from the
    /// device: ..."), so that a log of several devices tells them apart.
    /// </remarks>
    public class LgException : Exception
    {
        /// <summary>Creates the exception with a message; it names no port.</summary>
        /// <param name="message">What went wrong.</param>
        public LgException(string message) : base(message)
        {
        }

        /// <summary>Creates the exception with a message and its cause; it names no port.</summary>
        /// <param name="message">What went wrong.</param>
        /// <param name="innerException">The cause.</param>
        public LgException(string message, Exception innerException)
            : base(message, innerException)
        {
        }

        /// <summary>Creates the exception of the device on a port.</summary>
        /// <param name="message">What went wrong, without the port.</param>
        /// <param name="port">The device's port; null or empty names none.</param>
        protected internal LgException(string message, string? port)
            : base(WithPort(port, message))
        {
            Port = string.IsNullOrEmpty(port) ? null : port;
        }

        /// <summary>
        /// The serial port of the device whose operation failed ("COM3", "/dev/ttyUSB0"), or null
        /// when the exception names no port.
        /// </summary>
        public string? Port { get; }

        // One form for every exception of a device: the port first, as a tool names the file
        // it failed on.
        internal static string WithPort(string? port, string message)
        {
            return string.IsNullOrEmpty(port) ? message : port + ": " + message;
        }
    }

    /// <summary>
    /// How far the request of a failed operation got: whether the device may have acted on it.
    /// </summary>
    /// <remarks>
    /// The library never sends a request again by itself. After <see cref="NotSent"/> or
    /// <see cref="Rejected"/> the device did not act, and the command may be sent again. After
    /// <see cref="Unconfirmed"/> or <see cref="Accepted"/> the card may have run it: a command
    /// that moves value (a purse debit, a top-up) must not be sent again blindly; read the
    /// card's state first (its balance, its last transaction) and decide from that.
    /// </remarks>
    public enum Delivery
    {
        /// <summary>
        /// Nothing of the command reached the line: the port did not open, its flush failed, or
        /// the working-key fetch before the command failed.
        /// </summary>
        NotSent = 0,

        /// <summary>The device answered NAK: it did not act on the request.</summary>
        Rejected = 1,

        /// <summary>
        /// The request was sent (or its sending failed part-way) and no acceptance byte, or an
        /// unexpected one, came: the device may or may not have acted.
        /// </summary>
        Unconfirmed = 2,

        /// <summary>
        /// The device acknowledged the request, but its answer was missing, short, malformed or
        /// failed its check: the device acted, a card command may have run.
        /// </summary>
        Accepted = 3,

        /// <summary>A valid answer came, whatever its result code.</summary>
        Answered = 4,
    }

    /// <summary>
    /// The device answered, with a result code other than 0x9000: it refused the command (for
    /// example 0x9FF8 for an APDU to a card that is not powered, or 0x9009 when its firmware must
    /// be updated). A card's own status word is never this exception: <see cref="Device.Apdu(byte[])"/>
    /// returns it.
    /// </summary>
    public class DeviceRefusedException : LgException
    {
        /// <summary>Creates the exception for a result code and its text.</summary>
        /// <param name="code">The device's result code.</param>
        /// <param name="text">The code's text in the table of the device's generation.</param>
        /// <param name="detail">The library's own remark, or an empty string.</param>
        /// <param name="port">The device's port; null or empty names none.</param>
        public DeviceRefusedException(ushort code, string? text, string? detail, string? port = null)
            : base(MessageOf(code, text, detail), port)
        {
            Code = code;
            Text = text ?? string.Empty;
            Detail = detail ?? string.Empty;
        }

        /// <summary>The device's result code (for example 0x9004).</summary>
        public ushort Code { get; }

        /// <summary>
        /// The result code's text in the table of the device's generation ("Inicialización
        /// requerida" for 0x9004).
        /// </summary>
        public string Text { get; }

        /// <summary>
        /// The library's own remark on the refusal (the firmware-update refusal has one), or an
        /// empty string.
        /// </summary>
        public string Detail { get; }

        /// <summary>
        /// Always <see cref="Lgdriver.Delivery.Answered"/>: the device read the request and
        /// answered it with its refusal.
        /// </summary>
        public Delivery Delivery
        {
            get { return Delivery.Answered; }
        }

        private static string MessageOf(ushort code, string? text, string? detail)
        {
            string message =
                string.Format("The device refused the command: 0x{0:X4} {1}", code, text);
            return string.IsNullOrEmpty(detail) ? message : message + " (" + detail + ")";
        }
    }

    /// <summary>
    /// No usable answer: the port could not be opened (<see cref="OsError"/> says why), nothing
    /// came in time, the line failed, or the answer was malformed. <see cref="Delivery"/> says
    /// whether the device may have acted on the request. The next operation on the port fetches
    /// a fresh working key by itself.
    /// </summary>
    public class NoAnswerException : LgException
    {
        /// <summary>Creates the exception.</summary>
        /// <param name="reason">The library's text of the failure.</param>
        /// <param name="osError">The operating system's error number, 0 when none.</param>
        /// <param name="osErrorText">The operating system's text of it, or an empty string.</param>
        /// <param name="resultCode">The code the library stored for the exchange.</param>
        /// <param name="answerReceived">Whether the exchange came to the device's answer.</param>
        /// <param name="delivery">How far the request got.</param>
        /// <param name="port">The device's port; null or empty names none.</param>
        public NoAnswerException(string? reason, int osError, string? osErrorText,
                                 ushort resultCode, bool answerReceived, Delivery delivery,
                                 string? port = null)
            : base(MessageOf(reason, osError, osErrorText), port)
        {
            Reason = reason ?? string.Empty;
            OsError = osError;
            OsErrorText = osErrorText ?? string.Empty;
            ResultCode = resultCode;
            AnswerReceived = answerReceived;
            Delivery = delivery;
        }

        /// <summary>
        /// The operating system's error number (errno on Linux, GetLastError() on Windows: 2 for
        /// a port that does not exist on both), or 0 when the system reported nothing.
        /// </summary>
        public int OsError { get; }

        /// <summary>
        /// Why there was no usable answer, in the library's words (Spanish for the line:
        /// "Error - No se recibio la aceptacion del LG").
        /// </summary>
        public string Reason { get; }

        /// <summary>The system's text of <see cref="OsError"/>, or an empty string.</summary>
        public string OsErrorText { get; }

        /// <summary>
        /// The code the library stored for the broken exchange: 3, 4 or 5 for a short, malformed
        /// or unacknowledged exchange, 0xFFFF when it ended before any code.
        /// </summary>
        public ushort ResultCode { get; }

        /// <summary>
        /// True once the exchange came to the device's answer: a response was read, or the
        /// acceptance byte was missing or neither ACK nor NAK. False when it ended before: the
        /// port did not open, or the device refused the request with NAK.
        /// </summary>
        public bool AnswerReceived { get; }

        /// <summary>
        /// How far the request got, and so whether the device or the card may have acted on it:
        /// what a host that moves value reads before it sends a command again.
        /// </summary>
        public Delivery Delivery { get; }

        private static string MessageOf(string? reason, int osError, string? osErrorText)
        {
            string message = "No usable answer from the device: " + reason;
            if (osError != 0)
                message += string.Format(" (system error {0}: {1})", osError, osErrorText);
            return message;
        }
    }
}
