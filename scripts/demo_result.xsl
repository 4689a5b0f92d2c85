<?xml version="1.0" encoding="UTF-8"?>
<!-- The demo's result stylesheet: the search result page turned into one
     that shows what was found. For each result: the photograph as a
     thumbnail, the id, the score, and "weak match" below the threshold; "no
     match" when no result reaches it. Entries built from the feed have the id
     " <image address>" (an empty resource, one blank, the address): the id
     is shown without its surrounding blanks, and when what remains is an
     http(s) address, that is the thumbnail. scripts/demo replaces
     the two measured numbers below (@THRESHOLD@, @MEASURED@) when it installs
     it. -->
<xsl:stylesheet version="1.0"
    xmlns:xsl="http://www.w3.org/1999/XSL/Transform"
    xmlns:h="http://www.w3.org/1999/xhtml"
    xmlns="http://www.w3.org/1999/xhtml"
    exclude-result-prefixes="h">
  <xsl:output method="xml" encoding="UTF-8" omit-xml-declaration="yes"/>
  <xsl:param name="layer_filter" select="''"/>
  <xsl:param name="lang_filter" select="'en'"/>

  <xsl:variable name="threshold" select="number('@THRESHOLD@')"/>
  <xsl:variable name="results" select="//h:li[@class='vimo_result']"/>
  <xsl:variable name="matches" select="$results[number(h:span[@class='score']) &gt;= $threshold]"/>

  <xsl:template match="/">
    <html>
      <head>
        <title>vimo_manager demo: search result</title>
        <style type="text/css">
          body { font-family: sans-serif; margin: 1em 2em; }
          .result { display: flex; align-items: center; gap: 1em; margin: 0.6em 0; padding: 0.4em; border: 1px solid #bbb; }
          .result img { width: 160px; height: 120px; object-fit: contain; background: #eee; }
          .id { font-family: monospace; word-break: break-all; }
          .weak { font-weight: bold; color: #a00; }
          .nomatch { font-size: 1.4em; font-weight: bold; }
          .rule { color: #555; }
        </style>
      </head>
      <body>
        <h2>Search result</h2>
        <p><a href="{(//h:a[normalize-space(.)='Back to home page'])[1]/@href}">Back to home page</a></p>
        <p class="rule">Score threshold: <span class="threshold"><xsl:value-of select="$threshold"/></span>.
          A result scoring below it is marked "weak match"; when none reaches it the
          page says "no match". @MEASURED@</p>
        <xsl:choose>
          <xsl:when test="$matches">
            <div class="results">
              <xsl:for-each select="$results">
                <xsl:variable name="id" select="normalize-space(h:span[@class='id'])"/>
                <div class="result">
                  <xsl:choose>
                    <xsl:when test="(starts-with($id, 'http://') or starts-with($id, 'https://')) and not(contains($id, ' '))">
                      <img class="thumb" src="{$id}" alt="{$id}"/>
                    </xsl:when>
                    <xsl:otherwise><span class="thumb">(no picture)</span></xsl:otherwise>
                  </xsl:choose>
                  <div>
                    <div>Id: <span class="id"><xsl:value-of select="$id"/></span></div>
                    <div>Score: <span class="score"><xsl:value-of select="h:span[@class='score']"/></span>
                      <xsl:if test="not(number(h:span[@class='score']) &gt;= $threshold)">
                        <xsl:text> </xsl:text><span class="weak">weak match</span>
                      </xsl:if>
                    </div>
                  </div>
                </div>
              </xsl:for-each>
            </div>
          </xsl:when>
          <xsl:otherwise>
            <p class="nomatch">no match</p>
            <xsl:choose>
              <xsl:when test="$results">
                <p>The closest entry scored <xsl:value-of select="$results[1]/h:span[@class='score']"/>, below the threshold.</p>
              </xsl:when>
              <xsl:otherwise>
                <p><xsl:value-of select="//h:span[@class='response-info'] | //h:span[@class='response-legend']"/></p>
              </xsl:otherwise>
            </xsl:choose>
          </xsl:otherwise>
        </xsl:choose>
      </body>
    </html>
  </xsl:template>
</xsl:stylesheet>
