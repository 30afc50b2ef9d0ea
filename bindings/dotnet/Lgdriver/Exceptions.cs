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
    /// device: ..."), so that a log of several devices tells them apart. A failure of the device
    /// or the line also carries its kind, <see cref="Failure"/>, and the kind in a few English
    /// words, <see cref="FailureText"/>, which the message ends with in brackets after the
    /// library's own text (the device protocol's Spanish, kept as it is).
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
            : this(message, port, Failure.None, null)
        {
        }

        /// <summary>Creates the exception of a failure of the device on a port.</summary>
        /// <param name="message">What went wrong, without the port; the failure's words are
        /// not added here.</param>
        /// <param name="port">The device's port; null or empty names none.</param>
        /// <param name="failure">The kind of the failure.</param>
        /// <param name="failureText">The kind in English words; null for the library's.</param>
        protected internal LgException(string message, string? port, Failure failure,
                                       string? failureText)
            : base(WithPort(port, message))
        {
            Port = string.IsNullOrEmpty(port) ? null : port;
            Failure = failure;
            FailureText = failureText ?? Library.TryFailureText(failure);
        }

        /// <summary>
        /// The serial port of the device whose operation failed ("COM3", "/dev/ttyUSB0"), or null
        /// when the exception names no port.
        /// </summary>
        public string? Port { get; }

        /// <summary>
        /// Why the operation failed, by kind: <see cref="Lgdriver.Failure.NoAcceptance"/> for a
        /// silent device, <see cref="Lgdriver.Failure.Nak"/>...; <see cref="Lgdriver.Failure.None"/>
        /// for an exception that is not a failure of the device or the line.
        /// </summary>
        public Failure Failure { get; }

        /// <summary>
        /// <see cref="Failure"/> in a few English words, as the native library words it ("no
        /// acceptance byte (ACK or NAK) within 1 s"); empty for
        /// <see cref="Lgdriver.Failure.None"/>. The message ends with it, in brackets.
        /// </summary>
        public string FailureText { get; } = string.Empty;

        // What a message says after the library's text: the English words and, where the
        // device may have acted, how far the request got. In brackets at the end, so that the
        // library's words keep their place.
        internal static string InWords(string? failureText, Delivery? delivery)
        {
            string words = failureText ?? string.Empty;
            if (delivery.HasValue)
            {
                string shown = "Delivery." + delivery.Value;
                words = words.Length == 0 ? shown : words + "; " + shown;
            }
            return words.Length == 0 ? string.Empty : " [" + words + "]";
        }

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
    /// Why an operation failed, by kind (the C interface's <c>lg_failure</c>):
    /// <see cref="LgException.Failure"/>, and <see cref="PortStatistics.LastFailure"/>.
    /// <see cref="Library.FailureText"/> says it in a few English words beside the library's own
    /// text, which is the device protocol's Spanish and stays as it is. When the working-key
    /// fetch before a command failed, the kind is the fetch's.
    /// </summary>
    public enum Failure
    {
        /// <summary>The operation did not fail on the device.</summary>
        None = 0,

        /// <summary>The port could not be opened (<see cref="NoAnswerException.OsError"/> says
        /// why).</summary>
        PortNotOpened = 1,

        /// <summary>The request does not fit one frame.</summary>
        RequestTooLong = 2,

        /// <summary>The port's stale input could not be discarded.</summary>
        FlushFailed = 3,

        /// <summary>The request could not be sent, or only in part.</summary>
        SendFailed = 4,

        /// <summary>Nothing came where ACK or NAK was due (1 s): a silent or absent
        /// device.</summary>
        NoAcceptance = 5,

        /// <summary>A byte other than ACK or NAK came where the acceptance was due.</summary>
        BadAcceptance = 6,

        /// <summary>The device refused the request (NAK): it did not act on it.</summary>
        Nak = 7,

        /// <summary>ACK, then no answer within 1 s (none, or a late one).</summary>
        AnswerTimeout = 8,

        /// <summary>ACK, then an answer cut short.</summary>
        ShortAnswer = 9,

        /// <summary>ACK, then a wrong start, echo, length or end byte.</summary>
        MalformedAnswer = 10,

        /// <summary>ACK, then an answer that failed its check value.</summary>
        CheckValue = 11,

        /// <summary>The line hung up, the cable was pulled, the network connection
        /// closed.</summary>
        ConnectionLost = 12,

        /// <summary>The device answered a result code other than 0x9000
        /// (<see cref="DeviceRefusedException"/>).</summary>
        DeviceRefused = 13,

        /// <summary>Result code 0x9009: the device's firmware must be updated.</summary>
        Firmware = 14,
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
            : this(code, text, detail, port, code == 0x9009 ? Failure.Firmware : Failure.DeviceRefused)
        {
        }

        /// <summary>Creates the exception for a result code and its text, of a kind.</summary>
        /// <param name="code">The device's result code.</param>
        /// <param name="text">The code's text in the table of the device's generation.</param>
        /// <param name="detail">The library's own remark, or an empty string.</param>
        /// <param name="port">The device's port; null or empty names none.</param>
        /// <param name="failure">The kind: <see cref="Lgdriver.Failure.DeviceRefused"/>, or
        /// <see cref="Lgdriver.Failure.Firmware"/> for 0x9009.</param>
        public DeviceRefusedException(ushort code, string? text, string? detail, string? port,
                                      Failure failure)
            : this(code, text, detail, port, failure, Library.TryFailureText(failure))
        {
        }

        private DeviceRefusedException(ushort code, string? text, string? detail, string? port,
                                       Failure failure, string failureText)
            : base(MessageOf(code, text, detail) + InWords(failureText, null), port, failure,
                   failureText)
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
    /// <remarks>
    /// The message: the port, the library's text (and the system's), then in brackets the
    /// failure's English words and the delivery: "COM3: No usable answer from the device: Error -
    /// No se recibio la aceptacion del LG [no acceptance byte (ACK or NAK) within 1 s;
    /// Delivery.Unconfirmed]".
    /// </remarks>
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
            : this(reason, osError, osErrorText, resultCode, answerReceived, delivery, port,
                   Failure.None)
        {
        }

        /// <summary>Creates the exception of a failure of a kind.</summary>
        /// <param name="reason">The library's text of the failure.</param>
        /// <param name="osError">The operating system's error number, 0 when none.</param>
        /// <param name="osErrorText">The operating system's text of it, or an empty string.</param>
        /// <param name="resultCode">The code the library stored for the exchange.</param>
        /// <param name="answerReceived">Whether the exchange came to the device's answer.</param>
        /// <param name="delivery">How far the request got.</param>
        /// <param name="port">The device's port; null or empty names none.</param>
        /// <param name="failure">The kind of the failure.</param>
        public NoAnswerException(string? reason, int osError, string? osErrorText,
                                 ushort resultCode, bool answerReceived, Delivery delivery,
                                 string? port, Failure failure)
            : this(reason, osError, osErrorText, resultCode, answerReceived, delivery, port,
                   failure, Library.TryFailureText(failure))
        {
        }

        private NoAnswerException(string? reason, int osError, string? osErrorText,
                                  ushort resultCode, bool answerReceived, Delivery delivery,
                                  string? port, Failure failure, string failureText)
            : base(MessageOf(reason, osError, osErrorText) + InWords(failureText, delivery), port,
                   failure, failureText)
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
